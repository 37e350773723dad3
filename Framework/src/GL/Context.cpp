/*
 * Keeps two process-wide registries behind mutexes. One is a log of GL commands that the other GL
 * classes append to in place of drawing. The other is a map from type to one shared instance,
 * created on the first lookup that supplies a factory. Vertex buffers take ids from an atomic
 * counter that starts at 1.
 */
#include <VexalumaFramework/GL/Context.h>
#include <VexalumaFramework/GL/InstanceManager.h>
#include <VexalumaFramework/GL/VertexBuffer.h>

#include <atomic>
#include <map>

namespace Vexaluma::GL {

namespace {

struct Log
{
	std::mutex mutex;
	std::vector<Command> commands;
};

Log& log()
{
	static Log* instance = new Log; // used from destructors at exit: never destroyed
	return *instance;
}

struct Instances
{
	std::mutex mutex;
	std::map<std::type_index, std::shared_ptr<void>> instances;
};

} // namespace

void CommandLog::record(Command command)
{
	std::lock_guard<std::mutex> lock(log().mutex);
	log().commands.push_back(std::move(command));
}

std::vector<Command> CommandLog::commands()
{
	std::lock_guard<std::mutex> lock(log().mutex);
	// A copy is returned, so callers can read it without holding the lock.
	return log().commands;
}

void CommandLog::clear()
{
	std::lock_guard<std::mutex> lock(log().mutex);
	log().commands.clear();
}

std::shared_ptr<void> InstanceManagerBase::lookup(std::type_index type, CreateFunc const& create)
{
	// Never freed, like the command log, so it stays usable during static destruction.
	static Instances* instances = new Instances;
	std::lock_guard<std::mutex> lock(instances->mutex);
	auto& slot = instances->instances[type];
	// A lookup without create returns null for a missing type and leaves an empty slot, which a
	// later lookup with create fills.
	if (!slot && create)
		slot = create();
	return slot;
}

namespace {
// Shared by all three constructors, so each buffer gets a distinct id.
std::atomic<int> nextBufferId{1};
}

VertexBuffer::VertexBuffer()
	: m_id(nextBufferId++)
{}

VertexBuffer::VertexBuffer(std::vector<Eigen::Vector3f> vertices)
	: m_id(nextBufferId++)
	, m_vertices(std::move(vertices))
{}

VertexBuffer::VertexBuffer(int usage)
	: m_id(nextBufferId++)
	, m_usage(usage)
{}

} // namespace Vexaluma::GL
