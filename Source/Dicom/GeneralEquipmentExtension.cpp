/*
 * Moves the General Equipment attributes between a dataset and the set's
 * GeneralEquipmentModuleDataComponent. A local struct binds one accessor per attribute to the
 * dataset item for the length of a single load or save call. Load reads them from the first slice
 * only, storing empty strings and 0.0 for absent values. Save runs for every frame that has a
 * dataset and decides, per text, whether writing it could erase a value or leave a Type 1
 * attribute empty.
 */
#include "Dicom/GeneralEquipmentExtension.h"

#include "Dicom/DicomDataComponents.h"
#include "Dicom/DicomElement.h"
#include "Dicom/DicomIOD.h"
#include "Dicom/DicomIOD_Enhanced.h"
#include "Dicom/DicomIOD_SecondaryCapture.h"

#include <VexalumaFramework/Data/Data.h>
#include <VexalumaFramework/Data/SharedImageSet.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <array>

namespace Vexaluma::Dicom {

namespace {

// The module's accessors over one dataset item, for one call.
struct GeneralEquipment
{
	// Every element is bound Optional; the reads in load pass their own fallback for an absent
	// attribute.
	explicit GeneralEquipment(DcmItem& item)
		: manufacturer(item, DCM_Manufacturer, ElementBase::Optional)
		, institutionName(item, DCM_InstitutionName, ElementBase::Optional)
		, institutionAddress(item, DCM_InstitutionAddress, ElementBase::Optional)
		, stationName(item, DCM_StationName, ElementBase::Optional)
		, institutionalDepartmentName(item, DCM_InstitutionalDepartmentName, ElementBase::Optional)
		, manufacturersModelName(item, DCM_ManufacturerModelName, ElementBase::Optional)
		, deviceSerialNumber(item, DCM_DeviceSerialNumber, ElementBase::Optional)
		, softwareVersions(item, DCM_SoftwareVersions, ElementBase::Optional)
		, gantryId(item, DCM_GantryID, ElementBase::Optional)
		, spatialResolution(item, DCM_SpatialResolution, ElementBase::Optional)
	{}

	Element<std::string> manufacturer;
	Element<std::string> institutionName;
	Element<std::string> institutionAddress;
	Element<std::string> stationName;
	Element<std::string> institutionalDepartmentName;
	Element<std::string> manufacturersModelName;
	Element<std::string> deviceSerialNumber;
	Element<std::string> softwareVersions;
	Element<std::string> gantryId;
	Element<double> spatialResolution;
};

} // namespace

std::vector<std::unique_ptr<Data>> GeneralEquipmentExtension::load(
	FrameDescriptor const& frame, SharedImageSet& set) const
{
	// Only the first slice of the first image is read, so one component is added per set rather
	// than one per frame.
	if (frame.imageIndex != 0 || frame.sliceIndex != 0 || !frame.iod)
		return {};
	GeneralEquipment const module(frame.iod->dataset());
	auto component = std::make_unique<GeneralEquipmentModuleDataComponent>();
	std::string const none;
	component->manufacturer = module.manufacturer.value(none);
	component->institutionName = module.institutionName.value(none);
	component->institutionAddress = module.institutionAddress.value(none);
	component->stationName = module.stationName.value(none);
	component->institutionalDepartmentName = module.institutionalDepartmentName.value(none);
	component->manufacturersModelName = module.manufacturersModelName.value(none);
	component->deviceSerialNumber = module.deviceSerialNumber.value(none);
	component->softwareVersions = module.softwareVersions.value(none);
	component->gantryId = module.gantryId.value(none);
	// 0.0 stands for an absent spatial resolution; save writes the value only when it is above 0,
	// so a round trip adds no zero.
	component->spatialResolution = module.spatialResolution.value(0.0);
	set.components().add(std::move(component));
	return {};
}

void GeneralEquipmentExtension::save(FrameDescriptor const& frame, SharedImageSet const& set) const
{
	GeneralEquipmentModuleDataComponent const* component = set.components().get<GeneralEquipmentModuleDataComponent>();
	// Without a component there is nothing to write, and without a dataset there is nothing to
	// write into; either way the frame is left as it is.
	if (!component || !frame.iod)
		return;
	GeneralEquipment module(frame.iod->dataset());
	// The enhanced objects take these attributes as Type 1; the multi-frame secondary captures, which the
	// enhanced writer makes too, have the plain equipment module (Manufacturer Type 2).
	bool const enhanced = dynamic_cast<EnhancedMultiFrameImageIOD const*>(frame.iod) != nullptr &&
		!isMultiFrameSecondaryCapture(frame.iod->sopClassUid());

	// Holds references into both the accessor struct and the component, so the array is valid only
	// inside this call. The flag marks the attributes that are Type 1 in the enhanced objects.
	struct Text
	{
		Element<std::string>& element;
		std::string const& value;
		bool typeOneInEnhanced;
	};
	std::array<Text, 9> const texts{{
		{module.manufacturer, component->manufacturer, true},
		{module.institutionName, component->institutionName, false},
		{module.institutionAddress, component->institutionAddress, false},
		{module.stationName, component->stationName, false},
		{module.institutionalDepartmentName, component->institutionalDepartmentName, false},
		{module.manufacturersModelName, component->manufacturersModelName, true},
		{module.deviceSerialNumber, component->deviceSerialNumber, true},
		{module.softwareVersions, component->softwareVersions, true},
		{module.gantryId, component->gantryId, false},
	}};
	for (Text const& text : texts)
	{
		// Trace: Station Name is empty in the component but "CT1" in the dataset, so "CT1" stays.
		// Empty in both writes an empty value, except for a Type 1 attribute of an enhanced
		// object, which is skipped. Manufacturer of a multi-frame secondary capture is written
		// empty, since enhanced is false there.
		if (text.value.empty())
		{
			// An empty value carries no information: it must not erase what the writer put there, nor leave
			// a Type 1 attribute present but empty.
			if (!text.element.value(std::string()).empty() || (enhanced && text.typeOneInEnhanced))
				continue;
		}
		text.element.setValue(text.value);
	}
	// Non-positive values, including the 0.0 that load stores for an absent attribute, are not
	// written.
	if (component->spatialResolution > 0)
		module.spatialResolution.setValue(component->spatialResolution);
}

} // namespace Vexaluma::Dicom
