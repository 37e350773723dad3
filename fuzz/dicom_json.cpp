// An answer in the DICOM JSON model (a search result: an array of objects, or one object) read into
// toolkit items, and each item written back into the model; the same bytes read as a search answer arriving.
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
	// The same bytes as a search answer arriving in two pieces: the list is read as it comes, each element checked
	// against the model.
	std::string_view const text(reinterpret_cast<char const*>(data), size);
	Vexaluma::Dicom::JsonObjectListReader reader(64, [](std::string_view element, std::size_t) {
		nlohmann::json const object = nlohmann::json::parse(element, nullptr, false);
		return object.is_discarded() ? std::string("not JSON") : Vexaluma::Dicom::dicomJsonObjectProblem(object);
	});
	if (reader.feed(text.substr(0, size / 2)) && reader.feed(text.substr(size / 2)))
		(void)reader.finish();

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
