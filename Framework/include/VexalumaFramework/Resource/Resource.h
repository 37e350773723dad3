#pragma once
// Named repositories of resources (shader sources and the like), looked up as "<repository name>/<path>".
#include <VexalumaFramework/Core/ByteBuffer.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Vexaluma::Resource {

class Repository
{
public:
	Repository();
	/// Withdraws the repository from the resources (removeRepository(this)).
	virtual ~Repository();
	Repository(Repository const&) = delete;
	Repository& operator=(Repository const&) = delete;

	virtual std::string name() const = 0;
	/// Whether `path` (below the repository's name) names a resource of this repository.
	virtual bool contains(std::string_view path) const = 0;
	/// The resource's bytes, or nothing.
	virtual std::optional<ByteBuffer> query(std::string_view path) const = 0;
};

/// Adds a repository (not owned; the caller keeps it alive until it is removed). Adding it again changes nothing.
void addRepository(Repository* repository);
/// Withdraws a repository; unknown or null pointers are ignored.
void removeRepository(Repository* repository);

/// The resource "<repository name>/<path>": the most recently added repository of that name that contains the
/// path answers. Nothing when no repository has it.
std::optional<ByteBuffer> get(std::string_view fullPath);
bool contains(std::string_view fullPath);
/// Names of the repositories, most recently added first. The framework's own repository "VexalumaGL" is always
/// there.
std::vector<std::string> repositoryNames();

} // namespace Vexaluma::Resource
