#pragma once
// The DICOM algorithms' user options on the host's settings page. The IOD registry knows nothing of that page:
// the plug-in's initialisation (DicomPlugin::init, once the DICOM algorithm factories are registered) calls
// installDicomUserOptions, which offers the options now and again whenever a default extension is added.

namespace Vexaluma::Dicom {

/// Hands the user options of every DICOM IO algorithm (factories of module "DICOM") to the host's settings
/// page, after carrying over what older versions stored under the algorithm's id.
void republishDicomUserOptions();

/// Offers the options now, and has the IOD registry call republishDicomUserOptions after every later
/// registration of a default extension, whose on/off switch is among those options.
void installDicomUserOptions();

} // namespace Vexaluma::Dicom
