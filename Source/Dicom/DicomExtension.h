#pragma once
// Metadata extensions: each one carries one DICOM module (or one group of attributes) between the datasets
// and the loaded data, in both directions, without the IODs knowing about it.
#include "Dicom/DicomError.h"

#include <memory>
#include <string>
#include <vector>

namespace Vexaluma {
class Data;
class SharedImageSet;
} // namespace Vexaluma

namespace Vexaluma::Dicom {

struct FrameDescriptor;

/// Base of the metadata extensions.
///
/// On load, the loader hands every frame of every image it builds to each switched-on extension, all frames
/// of an image before the next extension runs; the extension reads from the frame's dataset
/// (frame.iod->dataset()) into the image set. On save, the writers hand every slice of every image, after
/// the writer IOD has filled the datasets, to each switched-on extension, which writes into the dataset of
/// the slice. Extensions that carry a module once per image set act on the frame with image index 0 and
/// slice index 0 only.
///
/// Problems go through the inherited recorder; the drivers connect to it. An exception derived from
/// std::exception thrown by load or save costs that one frame or slice: the driver turns it into a warning
/// record (code 99) and goes on. load and save are const: an extension keeps nothing between calls.
class Extension : public ErrorRecorder
{
public:
	Extension() = default;
	Extension(Extension const&) = default;
	Extension& operator=(Extension const&) = default;
	~Extension() override;

	/// A new extension of the same class, owned by the caller.
	virtual std::unique_ptr<Extension> clone() const = 0;
	/// Shown in logs and error texts, and the key of the on/off switch in configurations, so it is unique
	/// among the extensions of one registry.
	virtual std::string name() const = 0;
	/// Reads from the frame's dataset into the set; returns the extra data objects it made.
	virtual std::vector<std::unique_ptr<Data>> load(FrameDescriptor const& frame, SharedImageSet& set) const = 0;
	/// Writes from the set into the dataset of the slice that the descriptor names.
	virtual void save(FrameDescriptor const& frame, SharedImageSet const& set) const = 0;
	/// Whether hosts that list extensions among a writer's options should show this one.
	virtual bool showInWriterUI() const;

	/// The on/off switch: drivers skip an extension whose flag is false. On in every new extension.
	bool enabled = true;
};

} // namespace Vexaluma::Dicom
