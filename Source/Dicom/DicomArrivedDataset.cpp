/*
 * Reports the arrived byte count of any dataset; only an ArrivedDataset decoded from fewer bytes
 * has one.
 */
#include "Dicom/DicomArrivedDataset.h"

namespace Vexaluma::Dicom {

std::optional<std::uint64_t> ArrivedDataset::decodedFrom(DcmItem const& dataset)
{
	// A plain DcmDataset or any other item casts to null and reports none.
	auto const* arrived = dynamic_cast<ArrivedDataset const*>(&dataset);
	return arrived ? arrived->decodedFrom() : std::nullopt;
}

} // namespace Vexaluma::Dicom
