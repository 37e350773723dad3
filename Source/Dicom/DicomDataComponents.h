#pragma once
// Data components that DICOM loads attach to image sets: the equipment that made the images and, per image,
// the instances its slices came from.
#include <VexalumaFramework/Data/DataComponent.h>

#include <string>
#include <vector>

namespace Vexaluma::Dicom {

/// The General Equipment module of the first frame of a loaded set, written back into every exported slice.
class GeneralEquipmentModuleDataComponent : public DataComponent<GeneralEquipmentModuleDataComponent>
{
public:
	/// "Dicom::GeneralEquipmentModuleDataComponent"
	std::string id() const override;
	/// Missing keys leave their fields unchanged.
	void configure(Properties const* properties) override;
	/// Writes all eleven keys, empty ones included.
	void configuration(Properties* properties) const override;
	/// All fields equal (two NaN resolutions are unequal).
	bool operator==(GeneralEquipmentModuleDataComponent const& other) const;
	bool operator!=(GeneralEquipmentModuleDataComponent const& other) const { return !(*this == other); }

	std::string manufacturer;
	std::string institutionName;
	std::string institutionAddress;
	std::string stationName;
	std::string institutionalDepartmentName;
	std::string manufacturersModelName;
	std::string deviceSerialNumber;
	std::string softwareVersions;
	std::string gantryId;
	/// Kept and configured, never read from or written to a dataset.
	std::string anatomicalOrientationType;
	double spatialResolution = 0.0;
};

/// Where the slices of one image came from: per slice the source location, the SOP Class UID and the SOP
/// Instance UID. After a load each list has one entry per slice; restored or hand-made components may not.
class SourceInfoComponent : public DataComponent<SourceInfoComponent>
{
public:
	/// "Dicom::SourceInfoComponent"
	std::string id() const override;
	void configure(Properties const* properties) override;
	void configuration(Properties* properties) const override;
	/// Compares the source locations only.
	bool operator==(SourceInfoComponent const& other) const;
	bool operator!=(SourceInfoComponent const& other) const { return !(*this == other); }

	std::vector<std::string> sourceUris;
	std::vector<std::string> sopClassUIDs;
	std::vector<std::string> sopInstanceUIDs;
};

/// A source location fit to be kept with the data: URLs lose their user information and the query parts that
/// carry credentials (tokens, keys, signatures); plain paths are returned as they are.
std::string sourceLocationWithoutSecrets(std::string const& location);

/// Registers the DICOM data components with the framework's factory under their ids, so that stored data can
/// recreate them, and enters the attributes the toolkit's dictionary lacks. Repeated calls are harmless.
void registerDataComponents();
/// Only the registration with the factory: the toolkit's dictionary is left unread.
void registerDataComponentTypes();

} // namespace Vexaluma::Dicom
