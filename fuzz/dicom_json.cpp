// An answer in the DICOM JSON model (a search result: an array of objects, or one object) read into
// toolkit items, and each item written back into the model.
#include "FuzzSupport.h"

#include <Dicom/WebClient_Json.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcitem.h>

#include <nlohmann/json.hpp>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	Vexaluma::Fuzz::initialise();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
	nlohmann::json const answer = nlohmann::json::parse(data, data + size, nullptr, false);
	if (answer.is_discarded())
		return 0;
	auto roundTrip = [](nlohmann::json const& object) {
		DcmItem item = Vexaluma::Dicom::convertJsonToDcmItem(object);
		nlohmann::json const back = Vexaluma::Dicom::convertDcmItemToJson(item);
		(void)back.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
	};
	if (answer.is_array())
		for (auto const& object : answer)
			roundTrip(object);
	else
		roundTrip(answer);
	return 0;
}
