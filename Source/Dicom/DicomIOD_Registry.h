#pragma once
// Which IOD reads a dataset (by SOP Class UID, with vendor tests and a fall-back) and which IOD writes an
// image set (by writer name), plus the metadata extensions and dataset handlers that loaders and writers use.
#include "Dicom/DatasetHandler.h"
#include "Dicom/DicomError.h"
#include "Dicom/DicomExtension.h"
#include "Dicom/DicomIOD.h"

#include <VexalumaFramework/Config/Configurable.h>
#include <VexalumaFramework/Core/Utils.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class DcmDataset;

namespace Vexaluma {
class SharedImageSet;
}

namespace Vexaluma::Dicom {

/// Class-wide tables are filled when the library is loaded (registerDefaults) and by explicit registration
/// calls, which must happen before registries are used on other threads (there is no lock). A registry
/// instance holds the fall-back switch, its own extensions (with their on/off flags) and its own dataset
/// handler factories; it belongs to one algorithm, loader, export or writer.
class IOD_Registry : public Utils::NotCopyable, public Configurable
{
public:
	/// Returns a new IOD for the dataset and its SOP Class UID, or null when it does not take the dataset.
	using LoaderFactory = std::function<std::unique_ptr<IOD>(DcmDataset&, std::string const&)>;
	/// Returns a new image set to load the dataset into, or null.
	using ContainerFactory = std::function<std::unique_ptr<SharedImageSet>(DcmDataset&, std::string const&)>;
	using DatasetHandlerFactory = std::function<std::unique_ptr<DatasetHandler>()>;

	/// One writer.
	struct WriterIodFactory
	{
		/// Found by exact, case-sensitive comparison.
		std::string name;
		/// True when the writer puts a whole set into one dataset (a file), false for one dataset per slice.
		bool multiFrame = false;
		/// The SOP Class UID the writer would write for the set; empty when it does not take the set.
		std::function<std::string(SharedImageSet&)> sopClassUid;
		/// Makes the writer IOD over a new dataset.
		std::function<std::unique_ptr<IOD>(DcmDataset&, SharedImageSet&)> create;
	};

	~IOD_Registry() override;

	// ---- Class-wide ------------------------------------------------------------------------------------------

	/// A registry without extensions and dataset handlers; the fall-back loader is on.
	static std::unique_ptr<IOD_Registry> createEmpty();
	/// createEmpty, plus clones of the default extensions and copies of the default handler factories as
	/// they stand now.
	static std::unique_ptr<IOD_Registry> createDefault();
	/// Fills the default loaders, extensions and writers; runs once when the library is loaded.
	static bool registerDefaults();

	/// Adds a loader; loaders are asked from the last registered to the first.
	static void registerLoaderIOD(LoaderFactory factory);
	/// A loader of T for datasets whose SOP Class UID is exactly `sopClassUid` (kept by pointer: pass a text
	/// that lives as long as the program, such as a literal).
	template <typename T>
	static void registerLoaderIOD(char const* sopClassUid)
	{
		registerLoaderIOD([sopClassUid](DcmDataset& dataset, std::string const& uid) -> std::unique_ptr<IOD> {
			if (uid != sopClassUid)
				return nullptr;
			return std::make_unique<T>(dataset, uid);
		});
	}
	/// A writer of T named `name`; a second writer of the same name is refused (logged). The IODs of a writer
	/// that is not multi-frame are made and filled for several slices at once, each over a dataset of its own:
	/// their save and savePixelData write only their own dataset and only read the set.
	template <typename T>
	static void registerWriterIOD(
		std::string const& name, bool multiFrame, std::function<std::string(SharedImageSet&)> sopClassUid)
	{
		WriterIodFactory writer;
		writer.name = name;
		writer.multiFrame = multiFrame;
		writer.sopClassUid = sopClassUid;
		writer.create = [sopClassUid](DcmDataset& dataset, SharedImageSet& set) -> std::unique_ptr<IOD> {
			return std::make_unique<T>(dataset, sopClassUid(set));
		};
		registerWriter(std::move(writer));
	}
	static void registerContainerFactory(ContainerFactory factory);
	/// Appends a default extension (null is ignored), then calls the handler set with
	/// setDefaultExtensionAddedHandler, if any.
	static void registerDefaultExtension(std::unique_ptr<Extension const> extension);
	/// Called after each later registration of a default extension (not for the defaults of the library
	/// load, which happen before anyone can set it); an empty function removes it.
	static void setDefaultExtensionAddedHandler(std::function<void()> handler);
	/// Appends a default dataset-handler factory (an empty function is ignored).
	static void registerDefaultDatasetHandler(DatasetHandlerFactory factory);

	/// Whether the named writer puts a whole set into one dataset; false (logged) for an unknown name.
	static bool isMultiFrameIOD(std::string const& name);
	/// Names of the writers that take the set, the last registered first. The recorder is not used.
	static std::vector<std::string> availableWriterIODs(SharedImageSet& set, ErrorRecorder const* recorder);
	/// The named writer's IOD over the dataset; null (recorded when a recorder is given) for an unknown name.
	static std::unique_ptr<IOD> createWriterIOD(
		std::string const& name, DcmDataset& dataset, SharedImageSet& set, ErrorRecorder const* recorder);

	// ---- Per registry ------------------------------------------------------------------------------------------

	/// The loader IOD of a dataset; `source` names the dataset in records. Without a loader for the SOP class
	/// (or without a SOP Class UID), the fall-back loader reads it as a volumetric image, with a warning.
	std::unique_ptr<IOD> createLoaderIOD(DcmDataset& dataset, ErrorRecorder const* recorder, std::string const& source);
	/// The image set to load the dataset into: the first container factory's, else a new empty set.
	std::unique_ptr<SharedImageSet> createContainer(DcmDataset& dataset) const;
	/// One new handler per dataset-handler factory of this registry, in order.
	std::vector<std::unique_ptr<DatasetHandler>> createDatasetHandlers();

	/// The registry's extensions in order (owned by the registry).
	std::vector<Extension*> extensions();
	std::vector<Extension const*> extensions() const;
	/// Appends (null is ignored).
	void addExtension(std::unique_ptr<Extension> extension);
	/// Appends a copy (an empty function is ignored).
	void addDatasetHandler(DatasetHandlerFactory factory);

	bool enableFallbackLoader() const { return m_enableFallbackLoader; }
	void setEnableFallbackLoader(bool enable) { m_enableFallbackLoader = enable; }

	/// Switches extensions by name: a bool parameter per extension name; missing names keep their flag.
	void configure(Properties const* properties) override;
	/// One bool parameter per extension name, with the default registry's flag as default (false for
	/// extensions that are not defaults).
	void configuration(Properties* properties) const override;

	/// Whether the library load has filled the default tables.
	static bool defaultsAreRegistered();

private:
	IOD_Registry() = default;
	static void registerWriter(WriterIodFactory writer);

	bool m_enableFallbackLoader = true;
	std::vector<DatasetHandlerFactory> m_datasetHandlerFactories;
	std::vector<std::unique_ptr<Extension>> m_extensions;

	static std::vector<ContainerFactory> m_containerFactories;
	static std::vector<LoaderFactory> m_loaderFactories;
	static std::vector<DatasetHandlerFactory> m_defaultDatasetHandlerFactories;
	static std::vector<std::unique_ptr<Extension const>> m_defaultExtensions;
	static std::vector<WriterIodFactory> m_writerFactories;
	static bool m_defaultsAreRegistered;
	static std::function<void()> m_defaultExtensionAdded;
};

} // namespace Vexaluma::Dicom
