#pragma once
// What the secondary capture classes ask of a writer beyond the modules of the IODs that write them.
#include <string>

namespace Vexaluma::Dicom {

namespace SecondaryCapture {
/// Conversion Type of a secondary capture made from another image by this system: made on a workstation.
inline constexpr char const* workstationConversion = "WSD";
/// Rescale Type where the rescale gives values of no particular unit.
inline constexpr char const* unspecifiedUnits = "US";
/// Rescale Type of CT values.
inline constexpr char const* hounsfieldUnits = "HU";
/// Presentation LUT Shape of stored values presented as they are.
inline constexpr char const* identityPresentation = "IDENTITY";
/// The first two values of Image Type for an image this system made from others. Written whole: a lossy
/// encoder that finds no Image Type leaves a lone DERIVED, which is one value short of what the attribute needs.
inline constexpr char const* derivedImage = "DERIVED";
inline constexpr char const* secondaryImage = "SECONDARY";
} // namespace SecondaryCapture

/// Whether the class is one of the multi-frame secondary capture classes (grayscale byte or word, true
/// colour), which the enhanced writer makes for sets that are neither CT nor MR.
bool isMultiFrameSecondaryCapture(std::string const& sopClassUid);

} // namespace Vexaluma::Dicom
