#pragma once
// Reading of a multipart/related answer whose parts are DICOM files, fed piece by piece while the answer
// arrives: each part becomes a dataset as soon as its closing delimiter is in, and its bytes are dropped, so
// the memory held is the datasets plus at most one part in transit.
#include "Dicom/WebClient_Http.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class DcmDataset;

namespace Vexaluma::Dicom {

/// The boundary parameter of a Content-Type value: the last parameter whose name starts with "boundary" (any
/// case) and that holds "="; enclosing double quotes are removed. None when there is no such parameter or its
/// value is empty.
std::optional<std::string> multipartBoundary(std::string_view contentType);

class MultipartDicomReader : public Http::BodyConsumer
{
public:
	/// maxPartBytes limits the bytes held for one part that has not ended yet.
	MultipartDicomReader(std::string const& boundary, std::size_t maxPartBytes);

	bool consume(std::string_view data) override;
	/// Ends the body: reads what is left, then converts every dataset to UTF-8. False on failure.
	bool finish();

	bool failed() const { return !m_error.empty(); }
	std::string const& error() const { return m_error; }
	/// The datasets read, in the order of the parts; empty after a failure.
	std::vector<std::shared_ptr<DcmDataset>> takeDatasets();

private:
	enum class State
	{
		Preamble,
		AtDelimiter,
		InPart,
		Done
	};
	bool process(bool atEnd);
	bool fail(std::string message);
	bool readPart(char const* data, std::size_t size);

	std::string m_delimiter;
	std::string m_partEnd; // CR LF + delimiter
	std::size_t m_maxPartBytes;
	std::string m_buffer;
	std::size_t m_scan = 0; // where the next search in m_buffer starts
	State m_state = State::Preamble;
	bool m_warned = false;
	std::string m_error;
	std::vector<std::shared_ptr<DcmDataset>> m_datasets;
};

} // namespace Vexaluma::Dicom
