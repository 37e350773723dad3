#include "Dicom/DicomToolkitLog.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/oflog/appender.h>
#include <dcmtk/oflog/logger.h>

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Vexaluma::Dicom::ToolkitLog {

namespace {

// Writes the toolkit's formatted lines to a file descriptor it owns; the toolkit serialises the calls.
class DescriptorAppender : public dcmtk::log4cplus::Appender
{
public:
	explicit DescriptorAppender(int fd)
		: m_fd(fd)
	{}
	~DescriptorAppender() override { destructorImpl(); }

	void close() override
	{
		if (m_fd >= 0)
			::close(m_fd);
		m_fd = -1;
		closed = true;
	}

protected:
	void append(dcmtk::log4cplus::spi::InternalLoggingEvent const& event) override
	{
		dcmtk::log4cplus::tstring const& line = formatEvent(event);
		char const* data = line.c_str();
		std::size_t left = line.length();
		while (m_fd >= 0 && left > 0)
		{
			ssize_t const written = ::write(m_fd, data, left);
			if (written < 0 && errno == EINTR)
				continue;
			if (written <= 0)
				return; // a full disk costs the toolkit's lines, not the host's run
			data += written;
			left -= std::size_t(written);
		}
	}

private:
	int m_fd;
};

} // namespace

OpenedFile::OpenedFile(OpenedFile&& other) noexcept
	: m_fd(std::exchange(other.m_fd, -1))
{}

OpenedFile& OpenedFile::operator=(OpenedFile&& other) noexcept
{
	if (this != &other)
	{
		if (m_fd >= 0)
			::close(m_fd);
		m_fd = std::exchange(other.m_fd, -1);
	}
	return *this;
}

OpenedFile::~OpenedFile()
{
	if (m_fd >= 0)
		::close(m_fd);
}

OpenedFile open(Filesystem::Path const& path)
{
	// A new file is made 0600, and one that existed is narrowed to that, since open() keeps the mode of an existing
	// file. One of another owner cannot be changed; its owner chose who reads it.
	constexpr mode_t ownerOnly = S_IRUSR | S_IWUSR;
	int const fd =
		::open(path.string().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, ownerOnly);
	OpenedFile file;
	if (fd < 0)
		return file;
	struct stat status
	{};
	if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
	{
		::close(fd);
		return file;
	}
	static_cast<void>(::ftruncate(fd, 0));
	if ((status.st_mode & 07777) != ownerOnly)
		static_cast<void>(::fchmod(fd, ownerOnly));
	// Writes to a regular file never wait; the flag only kept the open from waiting on a pipe.
	if (int const flags = ::fcntl(fd, F_GETFL); flags >= 0)
		static_cast<void>(::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK));
	file.m_fd = fd;
	return file;
}

void attach(OpenedFile file)
{
	if (!file)
		return;
	dcmtk::log4cplus::SharedAppenderPtr appender(new DescriptorAppender(std::exchange(file.m_fd, -1)));
	dcmtk::log4cplus::Logger::getRoot().addAppender(appender);
}

} // namespace Vexaluma::Dicom::ToolkitLog
