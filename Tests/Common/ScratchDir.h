#pragma once
// A scratch folder for one test, removed with the object (also when an assertion ends the test early).
#include "Common/TestData.h"

#include <filesystem>
#include <string>
#include <system_error>

namespace Vexaluma::Test {

class ScratchDir
{
public:
	explicit ScratchDir(std::string const& tag)
		: m_path(makeScratchDir(tag))
	{}
	~ScratchDir()
	{
		std::error_code ignored;
		std::filesystem::remove_all(m_path, ignored);
	}
	ScratchDir(ScratchDir const&) = delete;
	ScratchDir& operator=(ScratchDir const&) = delete;

	std::string const& path() const { return m_path; }
	std::string file(std::string const& name) const { return m_path + "/" + name; }

private:
	std::string m_path;
};

} // namespace Vexaluma::Test
