#pragma once
// Helpers of the display metadata tests: loads through the plug-in's loader with its default extensions,
// fixtures made from real files with dcmodify, and exports written to files.
#include "ExportSupport.h"
#include "ExtensionFixtures.h"

#include "Dicom/DicomExport.h"

#include <VexalumaFramework/Data/SharedImageSet.h>

#include <memory>
#include <string>
#include <vector>

namespace Vexaluma::Dicom::Test {

/// Loads one file or folder with the loader's default registry; null unless exactly one image set results.
/// The loader's records go to `records`.
std::unique_ptr<SharedImageSet> loadLocation(std::string const& location, Records& records);

/// A copy of a file in a fresh scratch folder.
std::string copyToScratch(std::string const& source, std::string const& tag);

/// Runs dcmodify (no backup) with the arguments on the file; throws with dcmodify's output on failure.
void modify(std::string const& file, std::string const& arguments);

/// Writes 16-bit little-endian words to a new file and returns its path.
std::string writeWords(std::string const& path, std::vector<unsigned short> const& words);

/// Exports the set through the first writer of the type and writes the datasets as IMG_<n>.dcm into a new
/// scratch folder; returns the file paths in dataset order.
std::vector<std::string> exportToFiles(
	SharedImageSet& set, Records& records, std::string const& tag, ExportFileType type = ExportFileType::Folder);

} // namespace Vexaluma::Dicom::Test
