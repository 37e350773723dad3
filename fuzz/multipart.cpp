// A multipart/related answer of DICOM parts, as the web client receives it: the first line of the input is
// the Content-Type value that names the boundary, the rest is the body, fed in pieces whose sizes come from
// the input's first byte so that delimiters also fall across the pieces. The first byte's top bit reads
// the parts on a thread pool, as retrievals do.
#include "FuzzSupport.h"

#include <Dicom/WebClient_Multipart.h>

#include <VexalumaFramework/Threading/ThreadPool.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>

#include <algorithm>
#include <string_view>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	Vexaluma::Fuzz::initialise();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
	if (size < 1)
		return 0;
	static Vexaluma::Threading::ThreadPool pool(2);
	bool const parallel = (data[0] & 0x80) != 0;
	std::size_t const piece = 1 + (std::size_t(data[0] & 0x7F) * 37) % 4096;
	std::string_view input(reinterpret_cast<char const*>(data) + 1, size - 1);
	std::size_t const lineEnd = input.find('\n');
	if (lineEnd == std::string_view::npos)
		return 0;
	std::optional<std::string> const boundary = Vexaluma::Dicom::multipartBoundary(input.substr(0, lineEnd));
	if (!boundary)
		return 0;
	std::string_view body = input.substr(lineEnd + 1);

	Vexaluma::Dicom::MultipartDicomReader reader(*boundary, 1u << 20, parallel ? &pool : nullptr);
	bool ok = true;
	while (ok && !body.empty())
	{
		std::size_t const n = std::min(piece, body.size());
		ok = reader.consume(body.substr(0, n));
		body.remove_prefix(n);
	}
	if (ok)
		reader.finish();
	for (auto const& dataset : reader.takeDatasets())
		if (!dataset)
			__builtin_trap();
	return 0;
}
