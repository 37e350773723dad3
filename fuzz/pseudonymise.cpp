// A dataset pseudonymised as every loaded dataset is: the input's first byte chooses the profile (relaxed or
// strict) and whether private attributes stay; the rest is the dataset. The first time, what the profile changes
// is kept as it arrived and digested, as the cache does; it is treated twice, as a dataset that comes back from a
// PACS is.
#include "FuzzSupport.h"

#include <Dicom/DicomAnonymization.h>
#include <Dicom/DicomContentDigest.h>
#include <Dicom/DicomUtils.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	Vexaluma::Fuzz::initialise();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
	if (size < 1)
		return 0;
	std::uint8_t const choice = data[0];
	std::shared_ptr<DcmDataset> const dataset = Vexaluma::Dicom::Utils::datasetFromBuffer(data + 1, size - 1);
	if (!dataset)
		return 0;
	using Vexaluma::Dicom::AnonymizationProfile;
	AnonymizationProfile const profile = (choice & 1) ? AnonymizationProfile::Strict : AnonymizationProfile::Relaxed;
	bool const keepPrivate = (choice & 2) != 0;
	DcmDataset originals;
	E_TransferSyntax const arrivedIn = dataset->getCurrentXfer();
	if (Vexaluma::Dicom::Utils::anonymize(*dataset, profile, keepPrivate, originals))
	{
		unsigned char const key[16] = {};
		Vexaluma::contentDigest(originals, key, arrivedIn);
	}
	Vexaluma::Dicom::Utils::anonymize(*dataset, profile, keepPrivate);
	return 0;
}
