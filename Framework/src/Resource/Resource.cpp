#include <VexalumaFramework/Resource/Resource.h>

#include <algorithm>
#include <mutex>

namespace Vexaluma::Resource {

namespace {
// The framework's own resources: the vertex stage of the fixed-function pipeline that overlays and other
// annotations draw with.
class FrameworkRepository : public Repository
{
public:
	std::string name() const override { return "VexalumaGL"; }
	bool contains(std::string_view path) const override { return path == "FixedFunctionPipeline.vert"; }
	std::optional<ByteBuffer> query(std::string_view path) const override
	{
		if (!contains(path))
			return std::nullopt;
		static constexpr std::string_view source = R"(#version 330 core
layout(location = 0) in vec3 in_position;
layout(location = 1) in vec2 in_texCoord;
layout(location = 2) in vec4 in_color;
uniform mat4 u_projection;
uniform mat4 u_modelView;
out vec2 v_texCoord;
out vec4 v_color;
void main()
{
	v_texCoord = in_texCoord;
	v_color = in_color;
	gl_Position = u_projection * u_modelView * vec4(in_position, 1.0);
}
)";
		return ByteBuffer(source.data(), source.size());
	}
};

struct Registry
{
	std::mutex mutex;
	std::vector<Repository*> repositories; // oldest first
};

Registry& registry()
{
	// Never destroyed: repositories of plug-ins withdraw themselves from static destructors at exit. The
	// framework's own repository lives as long as the registry.
	static Registry* r = [] {
		auto* created = new Registry();
		created->repositories.push_back(new FrameworkRepository());
		return created;
	}();
	return *r;
}

// Splits "<repository>/<path>" at the first "/".
bool splitFullPath(std::string_view fullPath, std::string_view& repository, std::string_view& path)
{
	auto const slash = fullPath.find('/');
	if (slash == std::string_view::npos)
		return false;
	repository = fullPath.substr(0, slash);
	path = fullPath.substr(slash + 1);
	return true;
}
} // namespace

Repository::Repository() = default;

Repository::~Repository()
{
	removeRepository(this);
}

void addRepository(Repository* repository)
{
	if (!repository)
		return;
	Registry& r = registry();
	std::lock_guard<std::mutex> lock(r.mutex);
	if (std::find(r.repositories.begin(), r.repositories.end(), repository) == r.repositories.end())
		r.repositories.push_back(repository);
}

void removeRepository(Repository* repository)
{
	if (!repository)
		return;
	Registry& r = registry();
	std::lock_guard<std::mutex> lock(r.mutex);
	r.repositories.erase(std::remove(r.repositories.begin(), r.repositories.end(), repository), r.repositories.end());
}

std::optional<ByteBuffer> get(std::string_view fullPath)
{
	std::string_view name, path;
	if (!splitFullPath(fullPath, name, path))
		return std::nullopt;
	Registry& r = registry();
	// The lock is held while a repository answers, so that it cannot be withdrawn (and destroyed) meanwhile.
	std::lock_guard<std::mutex> lock(r.mutex);
	for (auto it = r.repositories.rbegin(); it != r.repositories.rend(); ++it)
		if ((*it)->name() == name && (*it)->contains(path))
			return (*it)->query(path);
	return std::nullopt;
}

bool contains(std::string_view fullPath)
{
	std::string_view name, path;
	if (!splitFullPath(fullPath, name, path))
		return false;
	Registry& r = registry();
	std::lock_guard<std::mutex> lock(r.mutex);
	for (auto const* repository : r.repositories)
		if (repository->name() == name && repository->contains(path))
			return true;
	return false;
}

std::vector<std::string> repositoryNames()
{
	Registry& r = registry();
	std::lock_guard<std::mutex> lock(r.mutex);
	std::vector<std::string> out;
	for (auto it = r.repositories.rbegin(); it != r.repositories.rend(); ++it)
		out.push_back((*it)->name());
	return out;
}

} // namespace Vexaluma::Resource
