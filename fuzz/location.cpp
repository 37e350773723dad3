// Location texts as users and peers give them: parsed into URLs, printed in every form, parsed again, and
// read for their selectors, their cache key and their display text.
#include "FuzzSupport.h"

#include <Dicom/DicomDatasetCache.h>
#include <Dicom/DicomUtils.h>

#include <VexalumaFramework/Filesystem/Url.h>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	Vexaluma::Fuzz::initialise();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
	using namespace Vexaluma;
	std::string const text(reinterpret_cast<char const*>(data), size);
	static Dicom::DatasetCache cache(0);

	for (Filesystem::Url const& url : {Dicom::Utils::parseUserInput(text), Filesystem::Url(text)})
	{
		for (int options : {0, 1, 2, 4, 8, 15, 16, 31})
		{
			std::string const printed = url.string(options);
			Filesystem::Url const again(printed);
			(void)again.string(options);
		}
		(void)url.subqueries();
		(void)url.toLocalFile();
		(void)Dicom::Utils::parseUrlQueries(url);
		(void)Dicom::DatasetCache::displayText(url);
		(void)cache.normalize(url);
	}
	(void)Dicom::Utils::checkDicomWebUrlWarnings(text);
	return 0;
}
