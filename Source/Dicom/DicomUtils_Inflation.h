#pragma once
// The bound on what a deflated dataset may inflate to, and the refusals of what passes it.
#include <cstdint>

class OFCondition;

namespace Vexaluma::Dicom::Utils {

/// The most bytes one deflated dataset may inflate to, on every road (the setting "maxInflatedSize", in MiB).
std::uint64_t mostInflatedBytes();

/// Whether `condition` refuses a deflated dataset: one that inflates beyond mostInflatedBytes(), whose stream is cut
/// short or broken, or that reached the toolkit's own inflating reader. Such a dataset was read whole: the refusal
/// says nothing about what follows it.
bool isInflationRefusal(OFCondition const& condition);

/// What the toolkit's input streams of this library answer when the toolkit would install its inflating filter,
/// which reads every value at once and inflates without a bound (see readFromBuffer).
OFCondition toolkitInflationRefusal();
/// Whether `condition` is that answer.
bool isToolkitInflationRefusal(OFCondition const& condition);

} // namespace Vexaluma::Dicom::Utils
