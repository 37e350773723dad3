#pragma once
// A named collection of algorithm descriptors: ids, display names and the functions that create algorithms.
#include <VexalumaFramework/Algorithm/Algorithm.h>
#include <VexalumaFramework/Algorithm/IoAlgorithm.h>
#include <VexalumaFramework/Config/Properties.h>
#include <VexalumaFramework/Core/Log.h>
#include <VexalumaFramework/Core/Utils.h>
#include <VexalumaFramework/Data/DataList.h>
#include <VexalumaFramework/Factory/FactoryBase.h>
#include <VexalumaFramework/Filesystem/Path.h>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <deque>
#include <vector>

namespace Vexaluma {

class AlgorithmFactory : public FactoryBase
{
public:
	struct Descriptor
	{
		enum AlgorithmAttributes : int
		{
			None = 0,
			IoAlgorithm = 4 ///< the algorithm reads or writes a location
		};
		std::string id; ///< factory name, a point and the algorithm's own id
		std::string name; ///< category path and title separated by ";" ("IO;DICOM File")
		Utils::Flags<AlgorithmAttributes> attributes;
		std::function<std::unique_ptr<Algorithm>(DataList const&)> create; ///< null when the input is not accepted
		std::function<bool(DataList const&)> compatible;

		bool isIoAlgorithm() const { return (attributes.value() & IoAlgorithm) != 0; }
		/// The last ";"-separated part of the name.
		std::string displayName() const;
	};

	AlgorithmFactory(std::string name, bool isPublic);
	~AlgorithmFactory() override;

	/// Creates the algorithm of that id for the input; null for an unknown id or an input it does not accept.
	virtual std::unique_ptr<Algorithm> instantiateAlgorithm(std::string const& id, DataList const& data) const;
	/// The same for IO algorithms only.
	virtual std::unique_ptr<IoAlgorithm> instantiateIoAlgorithm(std::string const& id, DataList const& data) const;
	virtual std::vector<Descriptor const*> compatibleDescriptors(DataList const& data) const;
	virtual std::vector<Descriptor const*> compatibleIoDescriptors(DataList const& data) const;
	/// IO descriptors whose algorithm (created for an empty input) says it can load the path.
	virtual std::vector<Descriptor const*> compatibleIoDescriptors(Filesystem::Path const& path) const;
	/// The descriptor of that id (IO algorithms only when `ioOnly`), or null.
	virtual Descriptor const* algorithmDescriptor(std::string const& id, bool ioOnly) const;
	virtual std::vector<Descriptor const*> algorithmDescriptors() const;
	virtual std::vector<Descriptor const*> ioAlgorithmDescriptors() const;
	/// Whether the registry should put this factory ahead of those it already has.
	virtual bool addAlgorithmFactoryToFront() const;

	/// Registers algorithm class T, which supplies `static bool createCompatible(DataList const&, Algorithm**)`
	/// (with a null output pointer it only answers whether it accepts the input).
	/// - The id is prefixed with the factory name and a point (when the name is not empty).
	/// - An id already held is refused with the warning "Algorithm already registered: <id>" on channel
	///   "AlgorithmFactory"; the first registration stays.
	/// - The create function reports a std::exception from createCompatible as the error
	///   "Cannot create algorithm <name>: <what>" (unnamed channel) and gives null; it stores the factory info
	///   (id, display name, input), configures IO algorithms from the global settings, then applies the
	///   registration properties when given.
	template <class T>
	void registerAlgorithm(std::string const& id, std::string const& name,
		Utils::Flags<Descriptor::AlgorithmAttributes> attributes = {}, Properties const* properties = nullptr)
	{
		std::string const fullId = moduleName().empty() ? id : moduleName() + "." + id;
		for (auto const& d : m_descriptors)
		{
			if (d.id == fullId)
			{
				if (Log::isAccepted(Log::Level::Warning, "AlgorithmFactory"))
					Log::log(Log::Level::Warning, "AlgorithmFactory", "Algorithm already registered: " + fullId);
				return;
			}
		}
		Descriptor descriptor;
		descriptor.id = fullId;
		descriptor.name = name;
		descriptor.attributes = attributes;
		std::shared_ptr<Properties const> props =
			properties ? std::make_shared<Properties const>(*properties) : nullptr;
		std::string const displayName = descriptor.displayName();
		descriptor.create = [fullId, name, displayName, props](DataList const& data) -> std::unique_ptr<Algorithm> {
			Algorithm* raw = nullptr;
			try
			{
				T::createCompatible(data, &raw);
			}
			catch (std::exception const& e)
			{
				if (Log::isAccepted(Log::Level::Error, ""))
					Log::log(Log::Level::Error, "", "Cannot create algorithm " + name + ": " + e.what());
				return nullptr;
			}
			std::unique_ptr<Algorithm> algorithm(raw);
			if (!algorithm)
				return nullptr;
			algorithm->setFactoryInfo(Algorithm::FactoryInfo{fullId, displayName, data});
			if (auto* io = dynamic_cast<Vexaluma::IoAlgorithm*>(algorithm.get()))
				io->configureFromGlobalSettings();
			if (props)
				algorithm->configure(props.get());
			return algorithm;
		};
		descriptor.compatible = [](DataList const& data) { return T::createCompatible(data, nullptr); };
		registerDescriptor(std::move(descriptor));
		m_typeIds[std::type_index(typeid(T))] = fullId;
	}

	/// The id under which an algorithm type was registered; empty when it was not.
	std::string algorithmId(std::type_index type) const;

protected:
	/// Appends a descriptor as it is (no prefix, no duplicate test).
	void registerDescriptor(Descriptor descriptor);

private:
	std::deque<Descriptor> m_descriptors; // a deque keeps handed-out descriptor pointers valid
	std::unordered_map<std::type_index, std::string> m_typeIds;
};

} // namespace Vexaluma
