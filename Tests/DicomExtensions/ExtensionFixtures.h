#pragma once
// Series for the extension tests: real files, copies changed with the toolkit's tools, and loads that run
// extensions the way the loader does.
#include "ExportSupport.h"

#include "Dicom/DicomExport.h"
#include "Dicom/DicomExtension.h"
#include "Dicom/DicomIOD_Registry.h"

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

/// A component recreated through the framework's factory from the original's stored configuration.
std::unique_ptr<DataComponentBase> roundTrip(DataComponentBase const& original);

/// The value of an attribute as dcmdump prints it ("" when absent), for the first match in the file.
std::string dumpValue(std::string const& file, std::string const& tag);

/// A copy of the CT5N series whose files carry an Encrypted Attributes Sequence of two items inserted by
/// dcmodify: item 0 with a transfer syntax UID and 64 content bytes, item 1 with 16 content bytes only (both
/// with zero bytes among them).
std::string encryptedAttributesSeries();

/// The one image set of a folder loaded through the plug-in's loader (default extensions unless a registry
/// is given); the loader's records go to `records`.
std::unique_ptr<SharedImageSet> loadFolder(
	std::string const& folder, Records& records, std::shared_ptr<IOD_Registry> registry = nullptr);

/// Exports the set through the export with the given writer kind and stores the datasets (explicit VR) in a
/// new folder; returns the written files in name order.
std::vector<std::string> exportToFiles(
	SharedImageSet& set, ExportFileType type, Records& records, IOD_Registry* registry = nullptr);

} // namespace Vexaluma::Dicom::Test
