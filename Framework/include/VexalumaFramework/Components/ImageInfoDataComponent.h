#pragma once
// Patient, study and series information of a data object.
#include <VexalumaFramework/Data/DataComponent.h>

#include <chrono>
#include <string>

namespace Vexaluma {

class ImageInfoDataComponent : public DataComponent<ImageInfoDataComponent>
{
public:
	enum Sex : int
	{
		SexUnspecified = 0,
		Male = 1,
		Female = 2,
		SexOther = 3
	};
	enum Laterality : int
	{
		LateralityNone = 0,
		Left = 1,
		Right = 2
	};
	enum AnatomicalOrientationType : int
	{
		OrientationNone = 0,
		Biped = 1,
		Quadruped = 2
	};

	ImageInfoDataComponent() = default;
	ImageInfoDataComponent(ImageInfoDataComponent const&) = default;
	ImageInfoDataComponent& operator=(ImageInfoDataComponent const&) = default;
	~ImageInfoDataComponent() override;

	std::string id() const override { return "ImageInfoDataComponent"; }
	/// Keys are the field names; durations are stored in microseconds. Missing keys leave fields unchanged.
	void configure(Properties const* properties) override;
	void configuration(Properties* properties) const override;

	bool operator==(ImageInfoDataComponent const& o) const;
	bool operator!=(ImageInfoDataComponent const& o) const { return !(*this == o); }

	std::string patientID;
	std::string patientName;
	std::string responsiblePerson;
	std::string birthDate;
	std::string patientComments;
	std::string patientPosition;
	std::string studyID;
	std::string studyDate;
	std::string studyTime;
	std::string studyDescription;
	std::string studyInstanceUID;
	std::string seriesNumber;
	std::string seriesDate;
	std::string seriesTime;
	std::string seriesDescription;
	std::string seriesInstanceUID;
	std::string modality;
	std::string photometricInterpretation;
	std::string frameOfReferenceUID;
	std::chrono::microseconds studyTimeDuration{0}; ///< study time as time since midnight
	std::chrono::microseconds seriesTimeDuration{0}; ///< series time as time since midnight
	int sex = SexUnspecified;
	int laterality = LateralityNone;
	int anatomicalOrientationType = OrientationNone;
};

} // namespace Vexaluma
