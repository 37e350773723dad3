/*
 * For each loaded frame, fills that frame's slice entry in its image's SourceInfoComponent: the
 * source location without secrets, the SOP Class UID and the SOP Instance UID. load sizes all
 * three lists to the slice count before writing, so frames can arrive in any order; save writes
 * nothing.
 */
#include "Dicom/SourceInfoExtension.h"

#include "Dicom/DicomDataComponents.h"
#include "Dicom/DicomIOD.h"

#include <VexalumaFramework/Core/Log.h>
#include <VexalumaFramework/Data/Data.h>
#include <VexalumaFramework/Data/SharedImageSet.h>

#include <algorithm>

namespace Vexaluma::Dicom {

std::vector<std::unique_ptr<Data>> SourceInfoExtension::load(FrameDescriptor const& frame, SharedImageSet& set) const
{
	int const i = frame.imageIndex;
	SharedImage const* image = i >= 0 ? set.get(i) : nullptr;
	if (!image || !frame.iod)
	{
		VEXALUMA_LOG(Log::Level::Error, "SourceInfoComponent", "Trying to load info of a frame that does not exist");
		return {};
	}
	SourceInfoComponent& info = set.mutableComponents(i).getOrCreate<SourceInfoComponent>();
	// A negative slice count clamps to 0, which empties the lists, so every slice index then
	// returns below.
	std::size_t const slices = static_cast<std::size_t>(std::max(0, image->descriptor().slices));
	info.sourceUris.resize(slices);
	info.sopClassUIDs.resize(slices);
	info.sopInstanceUIDs.resize(slices);

	int const j = frame.sliceIndex;
	// The lists are resized before this check, so an out-of-range slice still leaves them at the
	// slice count.
	if (j < 0 || static_cast<std::size_t>(j) >= slices)
		return {};
	IOD& iod = *frame.iod;
	info.sourceUris[j] = sourceLocationWithoutSecrets(iod.sourceName());
	info.sopClassUIDs[j] = iod.sopClassUid();
	// A missing SOP Instance UID is stored as an empty string.
	info.sopInstanceUIDs[j] = iod.m_commonModule.m_sopInstanceUid.value(std::string());
	return {};
}

void SourceInfoExtension::save(FrameDescriptor const&, SharedImageSet const&) const {}

} // namespace Vexaluma::Dicom
