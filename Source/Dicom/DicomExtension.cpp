/*
 * Ties the metadata extensions to the drivers that run them. ExtensionErrorForwarding registers,
 * on each non-null extension, a handler that passes records on to a driver's recorder, and removes
 * those handlers when it is destroyed. runLoaderExtensions and runWriterExtensions call each
 * switched-on extension in order on every frame or slice, and turn a std::exception into a
 * warning.
 */
#include "Dicom/DicomExtension.h"

#include "Dicom/DicomIOD.h"

#include <VexalumaFramework/Core/Log.h>
#include <VexalumaFramework/Data/Data.h>

#include <exception>

namespace Vexaluma::Dicom {

Extension::Extension(Extension const& other)
	: ErrorRecorder(other)
	, enabled(other.enabled)
{
	copyRecorderStateFrom(other);
}

Extension::~Extension() = default;

bool Extension::showInWriterUI() const
{
	return true;
}

ExtensionErrorForwarding::ExtensionErrorForwarding(
	std::vector<Extension*> const& extensions, ErrorRecorder const& target)
{
	for (Extension* extension : extensions)
		if (extension)
			m_handles.emplace_back(extension,
				extension->registerErrorHandler([&target](Error const& error) { target.registerError(error); }));
}

ExtensionErrorForwarding::~ExtensionErrorForwarding()
{
	for (auto const& [extension, handle] : m_handles)
		extension->unregisterErrorHandler(handle);
}

void runLoaderExtensions(std::vector<Extension*> const& extensions, std::vector<FrameDescriptor> const& frames,
	SharedImageSet& set, ErrorRecorder const& recorder, std::vector<std::unique_ptr<Data>>* extraData)
{
	for (Extension const* extension : extensions)
	{
		// Null and switched-off extensions are skipped without any log line.
		if (!extension || !extension->enabled)
			continue;
		VEXALUMA_LOG(Log::Level::Trace, "DICOM", "Running loader extension: {}", extension->name());
		for (FrameDescriptor const& frame : frames)
		{
			try
			{
				std::vector<std::unique_ptr<Data>> data = extension->load(frame, set);
				if (extraData)
					for (auto& object : data)
						extraData->push_back(std::move(object));
			}
			catch (std::exception const& e)
			{
				// The catch sits inside the frame loop, so the same extension goes on with the
				// next frame.
				recorder.registerError(Error::UnexpectedFailure, Error::Warning,
					"Loader extension '" + extension->name() + "' failed: " + e.what());
			}
		}
	}
}

void runWriterExtensions(std::vector<Extension*> const& extensions, std::vector<FrameDescriptor> const& slices,
	SharedImageSet const& set, ErrorRecorder const& recorder)
{
	for (Extension const* extension : extensions)
	{
		if (!extension || !extension->enabled)
			continue;
		VEXALUMA_LOG(Log::Level::Trace, "DICOM", "Running writer extension: {}", extension->name());
		for (FrameDescriptor const& slice : slices)
		{
			try
			{
				extension->save(slice, set);
			}
			catch (std::exception const& e)
			{
				// Exceptions not derived from std::exception are not caught here and end the whole
				// run.
				recorder.registerError(Error::UnexpectedFailure, Error::Warning,
					"Writer extension '" + extension->name() + "' failed: " + e.what());
			}
		}
	}
}

} // namespace Vexaluma::Dicom
