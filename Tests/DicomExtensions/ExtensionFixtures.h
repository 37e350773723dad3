#pragma once
// Series for the extension tests: real files, copies changed with the toolkit's tools, and loads that run
// extensions the way the loader does.
#include "ExportSupport.h"

#include "Dicom/DicomExtension.h"

#include <memory>
#include <string>
#include <vector>

namespace Vexaluma::Dicom::Test {

/// Sorted paths of the files of a folder.
std::vector<std::string> filePaths(std::string const& folder);

/// A copy of the CT5N series with the whole Clinical Trial Subject module and two Other Clinical Trial
/// Protocol IDs items inserted by dcmodify; converted to implicit VR with dcmconv when `implicitVR`.
std::string clinicalTrialSeries(bool implicitVR);

/// Loads a volumetric series with the test driver, then runs the extensions over every image's frames as the
/// loader does. `loader` keeps the datasets alive.
std::unique_ptr<SharedImageSet> loadWithExtensions(TestLoader& loader, std::string const& folder,
	std::vector<Extension*> const& extensions, ErrorRecorder const& recorder);

/// The value of an attribute as dcmdump prints it ("" when absent), for the first match in the file.
std::string dumpValue(std::string const& file, std::string const& tag);

} // namespace Vexaluma::Dicom::Test
