#pragma once
// Metadata extensions: each one carries one DICOM module (or one group of attributes) between the datasets
// and the loaded data, in both directions, without the IODs knowing about it.
#include "Dicom/DicomError.h"

#include <memory>
#include <string>
#include <utility>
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
	/// A copy keeps the switch, the registered error handlers (under the same handles) and the records held
	/// back, so that nothing recorded before the copy is lost and the copy reports where the original does.
	Extension(Extension const& other);
	/// Copies the switch only: handlers belong to the object they were registered on.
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

/// What every concrete extension would otherwise repeat: `clone` and `name`. A class derives from
/// ExtensionOf<itself> and declares `static constexpr char const* extensionName`; its file then holds only
/// its load and save. `clone` copies the extension with its switch, its error handlers and its held-back
/// records, unless `FreshClone` asks for a new one: switched on, no handlers, nothing held back, whatever this
/// one's state.
template <class Derived, bool FreshClone = false>
class ExtensionOf : public Extension
{
public:
	std::unique_ptr<Extension> clone() const override
	{
		if constexpr (FreshClone)
			return std::make_unique<Derived>();
		else
			return std::make_unique<Derived>(static_cast<Derived const&>(*this));
	}
	std::string name() const override { return Derived::extensionName; }
};

/// Connects every extension of a list (switched on or not) to a driver's recorder while it lives: each
/// record an extension makes goes on to `target`, records held back before included. The handlers are
/// removed, in the same order, when the object goes, so that extensions which outlive the driver never call
/// into it. The extensions and the target must outlive the object.
class ExtensionErrorForwarding
{
public:
	ExtensionErrorForwarding(std::vector<Extension*> const& extensions, ErrorRecorder const& target);
	~ExtensionErrorForwarding();
	ExtensionErrorForwarding(ExtensionErrorForwarding const&) = delete;
	ExtensionErrorForwarding& operator=(ExtensionErrorForwarding const&) = delete;

private:
	std::vector<std::pair<Extension*, void*>> m_handles;
};

/// The loader's run over the frames of one image: each switched-on extension in order (null entries
/// skipped) loads every frame, in the given order, before the next extension starts. An exception derived
/// from std::exception costs one frame: it becomes the warning record 99 "Loader extension '<name>' failed:
/// <text>" on `recorder`. Extra data objects go to `extraData` in order, or are destroyed when it is null.
void runLoaderExtensions(std::vector<Extension*> const& extensions, std::vector<FrameDescriptor> const& frames,
	SharedImageSet& set, ErrorRecorder const& recorder, std::vector<std::unique_ptr<Data>>* extraData);

/// The writers' run: each switched-on extension in order saves every slice descriptor, in the given order
/// (image by image, slice by slice), before the next extension starts. An exception derived from
/// std::exception costs one slice: it becomes the warning record 99 "Writer extension '<name>' failed:
/// <text>" on `recorder`.
void runWriterExtensions(std::vector<Extension*> const& extensions, std::vector<FrameDescriptor> const& slices,
	SharedImageSet const& set, ErrorRecorder const& recorder);

} // namespace Vexaluma::Dicom
