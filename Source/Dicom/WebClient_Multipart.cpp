#include "Dicom/WebClient_Multipart.h"
#include "Dicom/DicomReadWork.h"
#include "Dicom/DicomArrivedDataset.h"

#include "Dicom/DicomCharset.h"
#include "Dicom/DicomUtils.h"

#include <VexalumaFramework/Core/Log.h>
#include <VexalumaFramework/Core/String.h>
#include <VexalumaFramework/Threading/ThreadPool.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcistrmb.h>

#include <chrono>
#include <cstdint>
#include <mutex>

#include <sys/mman.h>
#include <unistd.h>

namespace Vexaluma::Dicom {

namespace {
constexpr char const* logChannel = "DicomWeb";
// Room beyond a part's size in a buffer made for the next one: what a transfer delivers after a part's end in
// the same piece, with the next part's headers.
constexpr std::size_t spareMargin = 32 << 10;

// Puts pages under the first `size` bytes of an allocation without writing them; a kernel without the means
// leaves them to the first write.
void populate(char* data, std::size_t size)
{
#ifdef MADV_POPULATE_WRITE
	std::uintptr_t const page = std::uintptr_t(::sysconf(_SC_PAGESIZE));
	std::uintptr_t const begin = (std::uintptr_t(data) + page - 1) / page * page;
	std::uintptr_t const end = (std::uintptr_t(data) + size) / page * page;
	if (end > begin)
		::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
	(void)data;
	(void)size;
#endif
}
}

struct MultipartDicomReader::SpareBuffers
{
	std::mutex mutex;
	std::vector<std::string> buffers;
	std::size_t limit = 0;

	std::string take()
	{
		std::lock_guard<std::mutex> lock(mutex);
		if (buffers.empty())
			return {};
		std::string buffer = std::move(buffers.back());
		buffers.pop_back();
		return buffer;
	}
	bool wanted()
	{
		std::lock_guard<std::mutex> lock(mutex);
		return buffers.size() < limit;
	}
	void give(std::string&& buffer)
	{
		buffer.clear();
		std::lock_guard<std::mutex> lock(mutex);
		if (buffers.size() < limit)
			buffers.push_back(std::move(buffer));
	}
};

std::optional<std::string> multipartBoundary(std::string_view contentType)
{
	std::string boundary;
	for (std::string_view piece : String::splitRef(contentType, ";", String::Trim))
	{
		if (!String::iStartsWith(piece, "boundary"))
			continue;
		auto const eq = piece.find('=');
		if (eq == std::string_view::npos)
			continue;
		boundary = std::string(piece.substr(eq + 1));
	}
	// The multipart format allows the parameter in double quotes; the delimiter never holds them.
	if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"')
		boundary = boundary.substr(1, boundary.size() - 2);
	if (boundary.empty())
		return std::nullopt;
	return boundary;
}

MultipartDicomReader::MultipartDicomReader(
	std::string const& boundary, std::size_t maxPartBytes, Threading::ThreadPool* pool)
	: m_delimiter("--" + boundary)
	, m_partEnd("\r\n--" + boundary)
	, m_maxPartBytes(maxPartBytes)
	, m_pool(pool)
	, m_load(HeldTogether::LoadScope::current())
	, m_spares(std::make_shared<SpareBuffers>())
{
	if (m_pool)
		m_spares->limit = 2 * static_cast<std::size_t>(m_pool->numThreads()) + 2;
}

bool MultipartDicomReader::fail(std::string message)
{
	// A part that failed before this point is the first fault of the answer.
	if (m_error.empty() && collect(0))
		m_error = std::move(message);
	m_pending.clear();
	m_datasets.clear();
	m_texts.clear();
	m_buffer.clear();
	m_buffer.shrink_to_fit();
	return false;
}

bool MultipartDicomReader::collect(std::size_t inFlight)
{
	while (m_collected < m_pending.size())
	{
		auto& next = m_pending[m_collected];
		bool const outstanding = m_pending.size() - m_collected > inFlight;
		if (!outstanding && next.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
			break;
		Outcome outcome = next.get();
		++m_collected;
		if (!take(std::move(outcome)))
		{
			m_pending.clear();
			m_buffer.clear();
			m_buffer.shrink_to_fit();
			return false;
		}
	}
	return true;
}

bool MultipartDicomReader::take(Outcome&& outcome)
{
	if (!outcome.skipped.empty())
	{
		m_skipped.push_back(std::move(outcome.skipped));
		return true;
	}
	if (!outcome.error.empty())
	{
		if (m_error.empty())
			m_error = std::move(outcome.error);
		m_datasets.clear();
		m_texts.clear();
		return false;
	}
	m_datasets.push_back(std::move(outcome.dataset));
	m_texts.push_back(outcome.text);
	return true;
}

void MultipartDicomReader::decodedFrom(std::uint64_t from, std::uint64_t to)
{
	m_encoded = true;
	m_pieceFrom = from;
	m_pieceTo = to;
}

bool MultipartDicomReader::submit(std::size_t bodyStart, std::size_t size)
{
	// The part ends in the piece being read: it arrived in the bytes from where it could begin up to those of this
	// piece, and the next part begins in this piece at the earliest.
	std::uint64_t const arrived = m_encoded && m_pieceTo > m_partFrom ? m_pieceTo - m_partFrom : ~std::uint64_t(0);
	m_partFrom = m_pieceFrom;
	if (!m_pool)
	{
		HeldTogether::LoadScope const load(m_load);
		Outcome outcome = readPart(nullptr, m_buffer.data() + bodyStart, size, arrived);
		if (!outcome.error.empty())
			return fail(std::move(outcome.error));
		return take(std::move(outcome));
	}
	// The buffer that holds the part goes with the job, without copying it, and stays with the dataset when
	// its pixels are left in it; it is not changed again. What follows the part (the next delimiter at least)
	// moves on in a spare buffer, or in one made a little larger than this one: the next part is most likely
	// as large, and a buffer that grows as the bytes come in copies them at every step.
	std::string rest = m_spares->take();
	if (rest.capacity() < m_buffer.size())
		rest.reserve(m_buffer.size() + spareMargin);
	std::size_t const restStart = bodyStart + size + 2;
	rest.assign(m_buffer, restStart, std::string::npos);
	auto part = std::make_shared<std::string>(std::move(m_buffer));
	m_buffer = std::move(rest);
	m_pending.push_back(
		m_pool->enqueue([part = std::move(part), bodyStart, size, arrived, spares = m_spares, load = m_load]() mutable {
			HeldTogether::LoadScope const scope(load);
			Outcome outcome = readPart(part, part->data() + bodyStart, size, arrived);
			// Nobody else holds the buffer when no value stayed in it: it serves the next part. Otherwise one as
			// large is made here and written once, so that its pages are in place before the bytes come in: the
			// thread that receives them does not stop for fresh memory.
			if (part.use_count() == 1)
				spares->give(std::move(*part));
			else if (spares->wanted())
			{
				std::string fresh;
				fresh.reserve(part->size() + spareMargin);
				populate(fresh.data(), part->size());
				spares->give(std::move(fresh));
			}
			return outcome;
		}));
	return collect(2 * static_cast<std::size_t>(m_pool->numThreads()));
}

bool MultipartDicomReader::consume(std::string_view data)
{
	if (failed())
		return false;
	if (m_state == State::Done)
		return true; // text after the closing delimiter is ignored
	m_buffer.append(data.data(), data.size());
	m_anyData = m_anyData || !data.empty();
	return process(false);
}

bool MultipartDicomReader::finish()
{
	if (failed())
		return false;
	if (m_state != State::Done && !process(true))
		return false;
	if (!collect(0))
		return false;
	m_pending.clear();
	m_collected = 0;
	m_buffer.clear();
	m_buffer.shrink_to_fit();
	return true;
}

std::vector<std::shared_ptr<DcmDataset>> MultipartDicomReader::takeDatasets()
{
	return std::move(m_datasets);
}

bool MultipartDicomReader::process(bool atEnd)
{
	for (;;)
	{
		switch (m_state)
		{
			case State::Done:
				return true;
			case State::Preamble:
			{
				auto const at = m_buffer.find(m_delimiter, m_scan);
				if (at == std::string::npos)
				{
					if (atEnd)
					{
						// Not even a closing delimiter: the answer is not the multipart body it announced (another
						// boundary, an error page, nothing at all).
						if (!m_anyData)
							return fail("The HTTP multipart body is empty.");
						return fail("The HTTP multipart body does not contain the boundary \"" + m_delimiter.substr(2) +
							"\" that its Content-Type announces.");
					}
					// Keep only what may be the start of a delimiter split across two pieces.
					std::size_t const keep = std::min(m_buffer.size(), m_delimiter.size() - 1);
					m_buffer.erase(0, m_buffer.size() - keep);
					m_scan = 0;
					return true;
				}
				m_buffer.erase(0, at);
				m_state = State::AtDelimiter;
				m_scan = 0;
				break;
			}
			case State::AtDelimiter:
			{
				std::size_t const d = m_delimiter.size();
				if (!atEnd && m_buffer.size() < d + 2)
					return true;
				std::string_view const after = std::string_view(m_buffer).substr(d, 2);
				if (after == "--")
				{
					m_state = State::Done;
					m_buffer.clear();
					return true;
				}
				if (after != "\r\n")
				{
					if (Log::isAccepted(Log::Level::Warning, logChannel))
						Log::log(Log::Level::Warning, logChannel,
							"The HTTP multipart boundary is not followed by a newline. The splitting of message is probably wrong.",
							__FILE__, __LINE__);
				}
				// Each part becomes a dataset that is held until the answer is complete, at many times its bytes
				// when it is small: the count is bounded, not only the bytes.
				if (++m_parts > m_maxParts)
					return fail("The answer holds more than " + std::to_string(m_maxParts) +
						" instances, the most that the setting \"dicomWebMaxInstances\" admits.");
				m_state = State::InPart;
				m_scan = d;
				break;
			}
			case State::InPart:
			{
				std::size_t const d = m_delimiter.size();
				auto const end = m_buffer.find(m_partEnd, m_scan);
				if (end == std::string::npos)
				{
					if (atEnd)
						return fail(
							"The HTTP multipart body does not contain the end of a boundary. The transmission might have "
							"been interrupted and not all data has been transferred.");
					if (m_buffer.size() > m_maxPartBytes)
						return fail("The HTTP multipart body holds a part larger than " +
							std::to_string(m_maxPartBytes) + " bytes.");
					if (m_buffer.size() >= m_partEnd.size())
						m_scan = std::max(d, m_buffer.size() - m_partEnd.size() + 1);
					return true;
				}
				// The header block ends at the first empty line after the delimiter; one that starts inside the
				// part's closing CR LF leaves the part a negative length.
				std::string_view const window =
					std::string_view(m_buffer).substr(0, std::min(m_buffer.size(), end + 4));
				auto const separator = window.find("\r\n\r\n", d);
				if (separator == std::string_view::npos)
					return fail(
						"The HTTP multipart body does not contain contain the seperator between header and body.");
				std::size_t const bodyStart = separator + 4;
				if (bodyStart > end)
					return fail("The body of the HTTP multipart message is longer than expected.");
				if (!submit(bodyStart, end - bodyStart))
					return false;
				if (!m_pool)
					m_buffer.erase(0, end + 2);
				m_state = State::AtDelimiter;
				m_scan = 0;
				break;
			}
		}
	}
}

MultipartDicomReader::Outcome MultipartDicomReader::readPart(
	std::shared_ptr<void const> owner, char const* data, std::size_t size, std::uint64_t arrived)
{
	// The toolkit's buffer stream wants a non-empty buffer of even length. A DICOM stream is always even; an
	// odd part gets one zero byte of padding, which the reader treats as trailing padding.
	if (size == 0)
		return {nullptr, "Could not create a stream from the multipart data"};
	std::shared_ptr<std::string> padded;
	if (size % 2 != 0)
	{
		padded = std::make_shared<std::string>(data, size);
		padded->push_back('\0');
		data = padded->data();
		size = padded->size();
		if (owner)
			owner = padded;
	}
	ArrivingFileFormat fileFormat;
	// Without an owner every value is read before this returns: the dataset owns its values once the part's
	// bytes are gone.
	OFCondition const status = owner ? Utils::readFromSharedBuffer(fileFormat, owner, data, size, 4096, arrived)
									 : Utils::readFromBuffer(fileFormat, data, size, 4096, arrived);
	if (isHeldTogetherRefusal(status))
		return {nullptr, {}, Charset::DatasetText::Converted,
			std::string("A part of the answer was left out: ") + status.text()};
	if (status.bad())
		return {nullptr, std::string("Could not convert HTTP multipart to DcmDataset: ") + status.text()};
	std::shared_ptr<DcmDataset> dataset(fileFormat.getAndRemoveDataset());
	if (!dataset)
		return {nullptr, "DcmFileFormat did not report any errors, but didn't generate a DcmDataset"};
	// Callers get UTF-8 text; a text that cannot be converted stays as it is, and the outcome says so.
	Charset::DatasetText const text = Charset::convertDatasetToUtf8(*dataset);
	return {std::move(dataset), {}, text};
}

} // namespace Vexaluma::Dicom
