/*
 * Maps equipment and source settings to and from named Properties entries, and registers these
 * components with the data component factory. Each component's id() gives the factory key it is
 * registered under. configure() reads the same key names that configuration() writes, so writing a
 * component's values and reading them back restores each of them. sourceLocationWithoutSecrets()
 * turns a location into the form Utils::sourceLocation gives for a URL, and leaves plain paths as
 * they are.
 */
#include "Dicom/DicomDataComponents.h"

#include "Dicom/ClinicalTrialSubjectDataComponent.h"
#include "Dicom/ReferencedInstancesExtension.h"
#include "Dicom/DicomUtils.h"

#include <VexalumaFramework/Factory/DataComponentFactory.h>
#include <VexalumaFramework/Filesystem/Url.h>

namespace Vexaluma::Dicom {

std::string GeneralEquipmentModuleDataComponent::id() const
{
	return "Dicom::GeneralEquipmentModuleDataComponent";
}

void GeneralEquipmentModuleDataComponent::configure(Properties const* p)
{
	// A null Properties leaves every field as it was.
	if (!p)
		return;
	p->param("manufacturer", manufacturer);
	p->param("institutionName", institutionName);
	p->param("institutionAddress", institutionAddress);
	p->param("stationName", stationName);
	p->param("institutionalDepartmentName", institutionalDepartmentName);
	p->param("manufacturersModelName", manufacturersModelName);
	p->param("deviceSerialNumber", deviceSerialNumber);
	p->param("softwareVersions", softwareVersions);
	p->param("gantryId", gantryId);
	p->param("anatomicalOrientationType", anatomicalOrientationType);
	p->param("spatialResolution", spatialResolution);
}

void GeneralEquipmentModuleDataComponent::configuration(Properties* p) const
{
	if (!p)
		return;
	p->setParam("manufacturer", manufacturer);
	p->setParam("institutionName", institutionName);
	p->setParam("institutionAddress", institutionAddress);
	p->setParam("stationName", stationName);
	p->setParam("institutionalDepartmentName", institutionalDepartmentName);
	p->setParam("manufacturersModelName", manufacturersModelName);
	p->setParam("deviceSerialNumber", deviceSerialNumber);
	p->setParam("softwareVersions", softwareVersions);
	p->setParam("gantryId", gantryId);
	p->setParam("anatomicalOrientationType", anatomicalOrientationType);
	p->setParam("spatialResolution", spatialResolution);
}

// Compares each of the eleven values that configure() reads, so two components are equal only when
// all of them match.
bool GeneralEquipmentModuleDataComponent::operator==(GeneralEquipmentModuleDataComponent const& o) const
{
	return manufacturer == o.manufacturer && institutionName == o.institutionName &&
		institutionAddress == o.institutionAddress && stationName == o.stationName &&
		institutionalDepartmentName == o.institutionalDepartmentName &&
		manufacturersModelName == o.manufacturersModelName && deviceSerialNumber == o.deviceSerialNumber &&
		softwareVersions == o.softwareVersions && gantryId == o.gantryId &&
		anatomicalOrientationType == o.anatomicalOrientationType && spatialResolution == o.spatialResolution;
}

std::string SourceInfoComponent::id() const
{
	return "Dicom::SourceInfoComponent";
}

void SourceInfoComponent::configure(Properties const* p)
{
	if (!p)
		return;
	p->param("sourceUris", sourceUris);
	p->param("sopClassUIDs", sopClassUIDs);
	p->param("sopInstanceUIDs", sopInstanceUIDs);
}

void SourceInfoComponent::configuration(Properties* p) const
{
	if (!p)
		return;
	p->setParam("sourceUris", sourceUris);
	p->setParam("sopClassUIDs", sopClassUIDs);
	p->setParam("sopInstanceUIDs", sopInstanceUIDs);
}

bool SourceInfoComponent::operator==(SourceInfoComponent const& other) const
{
	// Only sourceUris is compared: two components with the same URIs but different SOP class or
	// instance UID lists compare equal.
	return sourceUris == other.sourceUris;
}

// Without "://", as in "C:/data/a.dcm", the text is returned as given, and so is one that does not
// parse as a valid URL.
std::string sourceLocationWithoutSecrets(std::string const& location)
{
	// Only texts with a scheme and an authority are URLs here; everything else is a path and kept verbatim.
	if (location.find("://") == std::string::npos)
		return location;
	Filesystem::Url const url(location);
	if (!url.isValid())
		return location;
	std::string const kept = Utils::sourceLocation(url).string();
	// When the reduced URL is the same as the parsed one, the caller's own spelling is returned
	// rather than the parsed form.
	return kept == url.string() ? location : kept;
}

void registerDataComponents()
{
	// Adds the clinical trial dictionary entries, then the component types;
	// registerDataComponentTypes() can be called alone to register only the factory entries.
	addClinicalTrialDictionaryEntries();
	registerDataComponentTypes();
}

void registerDataComponentTypes()
{
	auto& factory = DataComponentFactory::get();
	// The key comes from id() of a temporary instance, so it is the same text id() returns; the
	// clinical trial component uses its static typeId instead.
	factory.registerComponent(GeneralEquipmentModuleDataComponent().id(),
		[] { return std::make_unique<GeneralEquipmentModuleDataComponent>(); });
	factory.registerComponent(SourceInfoComponent().id(), [] { return std::make_unique<SourceInfoComponent>(); });
	factory.registerComponent(
		ReferencedInstancesComponent().id(), [] { return std::make_unique<ReferencedInstancesComponent>(); });
	factory.registerComponent(ClinicalTrialSubjectDataComponent::typeId,
		[] { return std::make_unique<ClinicalTrialSubjectDataComponent>(); });
}

} // namespace Vexaluma::Dicom
