/*
 * Holds patient, study and series metadata as text and integer fields plus two durations. The two
 * tables pair each storage key with a pointer to its member, so configure, configuration and
 * operator== all loop over the same tables. A field added to a table is read, written and compared
 * without further changes.
 */
#include <VexalumaFramework/Components/ImageInfoDataComponent.h>

#include <iterator>

namespace Vexaluma {

namespace {
struct TextField
{
	char const* key;
	// A pointer to member lets one loop reach a different field of the component for each table
	// row.
	std::string ImageInfoDataComponent::*member;
};

constexpr TextField kTextFields[] = {
	{"patientID", &ImageInfoDataComponent::patientID},
	{"patientName", &ImageInfoDataComponent::patientName},
	{"responsiblePerson", &ImageInfoDataComponent::responsiblePerson},
	{"birthDate", &ImageInfoDataComponent::birthDate},
	{"patientComments", &ImageInfoDataComponent::patientComments},
	{"patientPosition", &ImageInfoDataComponent::patientPosition},
	{"studyID", &ImageInfoDataComponent::studyID},
	{"studyDate", &ImageInfoDataComponent::studyDate},
	{"studyTime", &ImageInfoDataComponent::studyTime},
	{"studyDescription", &ImageInfoDataComponent::studyDescription},
	{"studyInstanceUID", &ImageInfoDataComponent::studyInstanceUID},
	{"seriesNumber", &ImageInfoDataComponent::seriesNumber},
	{"seriesDate", &ImageInfoDataComponent::seriesDate},
	{"seriesTime", &ImageInfoDataComponent::seriesTime},
	{"seriesDescription", &ImageInfoDataComponent::seriesDescription},
	{"seriesInstanceUID", &ImageInfoDataComponent::seriesInstanceUID},
	{"modality", &ImageInfoDataComponent::modality},
	{"photometricInterpretation", &ImageInfoDataComponent::photometricInterpretation},
	{"frameOfReferenceUID", &ImageInfoDataComponent::frameOfReferenceUID},
};

struct IntField
{
	char const* key;
	int ImageInfoDataComponent::*member;
};

constexpr IntField kIntFields[] = {
	{"sex", &ImageInfoDataComponent::sex},
	{"laterality", &ImageInfoDataComponent::laterality},
	{"anatomicalOrientationType", &ImageInfoDataComponent::anatomicalOrientationType},
};
} // namespace

ImageInfoDataComponent::~ImageInfoDataComponent() = default;

void ImageInfoDataComponent::configure(Properties const* p)
{
	if (!p)
		return;
	// Every key is read with param into its member, so fields whose keys are missing keep their
	// current values.
	for (auto const& f : kTextFields)
		p->param(f.key, this->*f.member);
	for (auto const& f : kIntFields)
		p->param(f.key, this->*f.member);
	// Each duration is stored as a plain integer count, and configure reads it back as
	// microseconds; the same variable serves both keys because each one is applied only when its
	// own key was read.
	long long us = 0;
	if (p->param("studyTimeDuration", us))
		studyTimeDuration = std::chrono::microseconds(us);
	if (p->param("seriesTimeDuration", us))
		seriesTimeDuration = std::chrono::microseconds(us);
}

void ImageInfoDataComponent::configuration(Properties* p) const
{
	if (!p)
		return;
	for (auto const& f : kTextFields)
		p->setParam(f.key, this->*f.member);
	for (auto const& f : kIntFields)
		p->setParam(f.key, this->*f.member);
	// The count is widened to long long, the same integer type that configure reads back.
	p->setParam("studyTimeDuration", static_cast<long long>(studyTimeDuration.count()));
	p->setParam("seriesTimeDuration", static_cast<long long>(seriesTimeDuration.count()));
}

bool ImageInfoDataComponent::operator==(ImageInfoDataComponent const& o) const
{
	// Equal only when every text field, every integer field and both durations match.
	for (auto const& f : kTextFields)
		if (this->*f.member != o.*f.member)
			return false;
	for (auto const& f : kIntFields)
		if (this->*f.member != o.*f.member)
			return false;
	return studyTimeDuration == o.studyTimeDuration && seriesTimeDuration == o.seriesTimeDuration;
}

} // namespace Vexaluma
