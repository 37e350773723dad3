#pragma once
// Carries real-world value mappings (and the PET SUV parameters) into the image set's mapping component.
#include "Dicom/DicomElement.h"
#include "Dicom/DicomExtension.h"
#include "Dicom/DicomSequence.h"
#include "Dicom/DicomUtils.h"

#include <optional>
#include <string>

class DcmItem;

namespace Vexaluma::Dicom {

/// Once per loaded image set (at the frame that becomes slice 0 of image 0): the linear Real World Value
/// Mapping items of enhanced datasets become linear mappings, and for PET datasets the patient weight and the
/// radiopharmaceutical's half life, dose and decay time become a standardized-uptake-value mapping of the
/// set's RealWorldMappingDataComponent. Nothing is written on save.
class RealWorldValueMappingExtension : public ExtensionOf<RealWorldValueMappingExtension>
{
public:
	static constexpr char const* extensionName = "Real World Value Mapping";

	/// One item of the Real World Value Mapping Sequence. The code attributes are searched for in the item's
	/// sub-sequences, where the Measurement Units Code Sequence, first in tag order, holds them.
	class RealWorldValueMappingMacro : public SequenceItem
	{
	public:
		explicit RealWorldValueMappingMacro(DcmItem& item, bool = false);
		~RealWorldValueMappingMacro() override;

		Element<std::string> m_codeValue;
		Element<std::string> m_longCodeValue;
		Element<std::string> m_urnCodeValue;
		Element<std::string> m_codingSchemeDesignator;
		Element<double> m_realWorldValueIntercept;
		Element<double> m_realWorldValueSlope;
	};

	/// One item of the Radiopharmaceutical Information Sequence.
	class RadiopharmaceuticalInformationSequence : public SequenceItem
	{
	public:
		explicit RadiopharmaceuticalInformationSequence(DcmItem& item, bool = false);
		~RadiopharmaceuticalInformationSequence() override;

		Element<double> m_radionuclideHalfLife;
		Element<double> m_radionuclideTotalDose;
		Element<std::string> m_radiopharmaceuticalStartTime;
		Element<std::string> m_radiopharmaceuticalStopTime;
		Element<std::string> m_radiopharmaceuticalStartDateTime;
		Element<std::string> m_radiopharmaceuticalStopDateTime;
	};

	std::vector<std::unique_ptr<Data>> load(FrameDescriptor const& frame, SharedImageSet& set) const override;
	void save(FrameDescriptor const& frame, SharedImageSet const& set) const override;
	/// False: not among a writer's options.
	bool showInWriterUI() const override;

	/// Adds one linear mapping per usable item; true when at least one was added.
	bool load(Sequence<RealWorldValueMappingMacro>& sequence, SharedImageSet& set) const;
	/// Adds one standardized-uptake-value mapping per usable item. The weight must be positive.
	void load(double patientWeight, std::optional<Utils::DateTime> acquisitionDateTime,
		std::optional<Utils::TimeOfDay> acquisitionTime, Sequence<RadiopharmaceuticalInformationSequence>& sequence,
		SharedImageSet& set) const;
};

} // namespace Vexaluma::Dicom
