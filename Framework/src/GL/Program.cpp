/*
 * Records shader programs, state guards and vertex buffer uploads in the GL command log.
 * createVertexFragment reads both shader sources from resources, puts the defines in front, and
 * returns null if either source is missing or lacks "void main". Programs take ids from an atomic
 * counter that starts at 1. A StateGuard logs a push when it is built and a matching pop when it
 * is destroyed, so nested scopes nest in the log.
 */
#include <VexalumaFramework/GL/Context.h>
#include <VexalumaFramework/GL/Program.h>
#include <VexalumaFramework/GL/VertexBuffer.h>
#include <VexalumaFramework/Resource/Resource.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

namespace Vexaluma::GL {

namespace {
std::atomic<unsigned> nextProgramId{1};

std::string number(double value)
{
	// fmt's "{}" prints the shortest text that reads back as the same value, so 0.5 is "0.5" where
	// std::to_string would give "0.500000".
	return fmt::format("{}", value);
}
} // namespace

StateGuard::StateGuard(int flags)
	: m_flags(flags)
{
	// The guard's own address tags both the push and the pop, so the two can be paired in the log.
	CommandLog::record({"pushState", this, {std::to_string(flags)}});
}

StateGuard::~StateGuard()
{
	CommandLog::record({"popState", this, {std::to_string(m_flags)}});
}

std::unique_ptr<Program> Program::createVertexFragment(
	std::string const& vertexResource, std::string const& fragmentResource, std::string const& defines, int)
{
	auto source = [&](std::string const& name) -> std::string {
		auto const bytes = Resource::get(name);
		if (!bytes)
			return {};
		// The text is built from the size, so resource data needs no terminator.
		std::string text(static_cast<char const*>(bytes->data()), bytes->size());
		// A source without "void main" counts as missing.
		if (text.find("void main") == std::string::npos)
			return {};
		// The defines get their own line before the source; empty defines leave the text
		// unchanged.
		return defines.empty() ? text : defines + "\n" + text;
	};
	std::string vertex = source(vertexResource);
	std::string fragment = source(fragmentResource);
	// Both shaders must load, or nothing is created or logged.
	if (vertex.empty() || fragment.empty())
		return nullptr;
	std::unique_ptr<Program> program(new Program(std::move(vertex), std::move(fragment)));
	// The log names the resources, not the sources.
	CommandLog::record({"createProgram", program.get(), {vertexResource, fragmentResource}});
	return program;
}

Program::Program(std::string vertexSource, std::string fragmentSource)
	: m_id(nextProgramId++)
	, m_vertexSource(std::move(vertexSource))
	, m_fragmentSource(std::move(fragmentSource))
{}

Program::~Program() = default;

void Program::enable()
{
	m_enabled = true;
	CommandLog::record({"enableProgram", this, {std::to_string(m_id)}});
}

void Program::disable()
{
	m_enabled = false;
	CommandLog::record({"disableProgram", this, {std::to_string(m_id)}});
}

void Program::setArgument(std::string const& uniform, float value)
{
	// Floats go through number and ints through std::to_string, so 1.5f logs "1.5" and 2 logs "2".
	CommandLog::record({"uniform", this, {uniform, number(value)}});
}

void Program::setArgument(std::string const& uniform, int value)
{
	CommandLog::record({"uniform", this, {uniform, std::to_string(value)}});
}

void Program::setArgument(std::string const& uniform, Eigen::Vector3d const& value)
{
	CommandLog::record({"uniform", this, {uniform, number(value[0]), number(value[1]), number(value[2])}});
}

void Program::setArgument(std::string const& uniform, Eigen::Vector4d const& value)
{
	CommandLog::record(
		{"uniform", this, {uniform, number(value[0]), number(value[1]), number(value[2]), number(value[3])}});
}

void Program::setImage(std::string const& uniform, Texture const& texture, Sampler const& sampler)
{
	CommandLog::record({"bindImage", this,
		{uniform, std::to_string(texture.id()), std::to_string(sampler.minFilter()),
			std::to_string(sampler.magFilter())}});
}

void Program::unbindImages(bool all)
{
	CommandLog::record({"unbindImages", this, {all ? "1" : "0"}});
}

void VertexBuffer::setData(std::vector<Eigen::Vector3d> const& positions, std::vector<Eigen::Vector2f> const& texCoords,
	std::vector<float> const& values)
{
	// Each call replaces the previous data: positions are converted to float, while texture
	// coordinates and values are stored as given.
	m_vertices.clear();
	std::vector<std::string> arguments;
	for (Eigen::Vector3d const& p : positions)
	{
		m_vertices.push_back(p.cast<float>());
		// Each position is logged as "x y z"; all texture coordinates follow, each prefixed with
		// "t:".
		arguments.push_back(number(p.x()) + " " + number(p.y()) + " " + number(p.z()));
	}
	for (Eigen::Vector2f const& t : texCoords)
		arguments.push_back("t:" + number(t.x()) + " " + number(t.y()));
	m_texCoords = texCoords;
	m_values = values;
	CommandLog::record({"bufferData", this, std::move(arguments)});
}

void VertexBuffer::draw(Primitive primitive, int first, int count) const
{
	// A negative count means everything from first on: with 10 vertices and first 4, count -1
	// gives 6, count 8 gives 6, and count 3 gives 3.
	int const available = static_cast<int>(m_vertices.size()) - first;
	int const drawn = count < 0 ? available : std::min(count, available);
	CommandLog::record(
		{"draw", this, {std::to_string(m_id), std::to_string(static_cast<int>(primitive)), std::to_string(drawn)}});
}

} // namespace Vexaluma::GL
