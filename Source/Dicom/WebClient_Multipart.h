#pragma once
// Reading of a multipart/related answer whose parts are DICOM files, fed piece by piece while the answer
// arrives: each part is read into a dataset as soon as its closing delimiter is in (on a thread pool when one
// is given, while the answer keeps arriving) and its bytes are dropped, so the memory held is the datasets plus
// the few parts in transit.
#include "Dicom/DicomCharset.h"
#include "Dicom/DicomHeldTogether.h"
#include "Dicom/WebClient_Http.h"

#include <cstddef>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class DcmDataset;

namespace Vexaluma::Threading {
class ThreadPool;
}

namespace Vexaluma::Dicom {

/// The boundary parameter of a Content-Type value: the last parameter whose name starts with "boundary" (any
/// case) and that holds "="; enclosing double quotes are removed. None when there is no such parameter or its
/// value is empty.
std::optional<std::string> multipartBoundary(std::string_view contentType);

class MultipartDicomReader : public Http::BodyConsumer
{
public:
	/// maxPartBytes limits the bytes held for one part that has not ended yet. With a pool, parts are read on
	/// its threads (at most twice as many parts in flight as it has threads); the pool must outlive the reader.
	MultipartDicomReader(std::string const& boundary, std::size_t maxPartBytes, Threading::ThreadPool* pool = nullptr);

	/// An answer with more parts than this fails as soon as the next part begins; unbounded unless set.
	void setMaxParts(std::size_t parts) { m_maxParts = parts; }

	bool consume(std::string_view data) override;
	/// Each part read from a body in a content encoding is paid for by the bytes it can have arrived in (see
	/// Utils::readFromBuffer), not by the bytes it decodes to.
	void decodedFrom(std::uint64_t from, std::uint64_t to) override;
	/// Ends the body: reads what is left and waits for the parts in flight. False on failure, also for a body
	/// without a single delimiter of the boundary (an empty one included).
	bool finish();

	bool failed() const { return !m_error.empty(); }
	std::string const& error() const { return m_error; }
	/// The datasets read, in the order of the parts, their text converted to UTF-8; empty after a failure.
	std::vector<std::shared_ptr<DcmDataset>> takeDatasets();
	/// What became of the text of each dataset read, in the same order (text that does not decode in its
	/// declared set is left as stored).
	std::vector<Charset::DatasetText> const& texts() const { return m_texts; }
	/// Why parts were left out that could not be held beside the others of the load (each alone could be read):
	/// the answer goes on without them.
	std::vector<std::string> const& skipped() const { return m_skipped; }

private:
	enum class State
	{
		Preamble,
		AtDelimiter,
		InPart,
		Done
	};
	/// A part read into a dataset, or the reason it could not be.
	struct Outcome
	{
		std::shared_ptr<DcmDataset> dataset;
		std::string error;
		Charset::DatasetText text = Charset::DatasetText::Converted;
		std::string skipped = {}; // left out for room: not a failure of the answer
	};
	/// Takes a part's outcome in order; false when it failed.
	bool take(Outcome&& outcome);
	/// With an owner of the bytes, the part's pixels stay in them (see Utils::readFromSharedBuffer); without
	/// one every value is copied out, and the bytes may go once this returns.
	/// `arrived` is the count of bytes the part arrived in (all of them unless it was decoded from fewer).
	static Outcome readPart(
		std::shared_ptr<void const> owner, char const* data, std::size_t size, std::uint64_t arrived);
	/// Buffers of parts that were read and that no dataset kept, kept for the next parts: with a fresh
	/// allocation per part the heap grows and shrinks with every part, which costs more than reading it. Shared
	/// with the jobs, which give their buffer back when they are done, also after the reader has gone.
	struct SpareBuffers;

	bool process(bool atEnd);
	/// Fails with the message, unless a part before this point failed: that part's error comes first.
	bool fail(std::string message);
	/// Reads the part whose body lies at [bodyStart, bodyStart + size) of the buffer, which is followed by
	/// CR LF and the next delimiter.
	bool submit(std::size_t bodyStart, std::size_t size);
	/// Collects finished parts in order; waits for them while more than `inFlight` are outstanding. False (and
	/// failed) when one of them failed.
	bool collect(std::size_t inFlight);

	std::string m_delimiter;
	std::string m_partEnd; // CR LF + delimiter
	std::size_t m_maxPartBytes;
	std::size_t m_maxParts = static_cast<std::size_t>(-1);
	std::size_t m_parts = 0; // parts begun
	std::string m_buffer;
	std::size_t m_scan = 0; // where the next search in m_buffer starts
	State m_state = State::Preamble;
	bool m_warned = false;
	bool m_anyData = false;
	std::string m_error;
	Threading::ThreadPool* m_pool;
	std::shared_ptr<HeldTogether> m_load; // the load the parts are read for, on the pool's threads too
	std::shared_ptr<SpareBuffers> m_spares;
	std::vector<std::future<Outcome>> m_pending; // parts being read, in order; m_collected of them done
	std::size_t m_collected = 0;
	std::vector<std::shared_ptr<DcmDataset>> m_datasets;
	std::vector<Charset::DatasetText> m_texts;
	std::vector<std::string> m_skipped;
	// Of a body in a content encoding: where the bytes that the piece being read was decoded from lie in the body as
	// it arrived, and where the current part's can begin (where those of the piece in which the part before it ended
	// began).
	bool m_encoded = false;
	std::uint64_t m_pieceFrom = 0;
	std::uint64_t m_pieceTo = 0;
	std::uint64_t m_partFrom = 0;
};

} // namespace Vexaluma::Dicom
