/*
 * Base data object that holds a modality and a 4x4 matrix. The file also gives display names for
 * the Kind and Modality enumerations. Bounds default to an empty box, which derived data can
 * replace.
 */
#include <VexalumaFramework/Data/Data.h>

namespace Vexaluma {

Data::Data() = default;

Data::~Data()
{
	// This runs in the base destructor, when derived parts are already gone. Receivers should use
	// the pointer only to identify the object.
	signalDeleted.emitSignal(this);
}

Data::Modality Data::modality() const
{
	return m_modality;
}

void Data::setModality(Modality modality)
{
	m_modality = modality;
}

Eigen::Matrix4d Data::matrix() const
{
	return m_matrix;
}

void Data::setMatrix(Eigen::Matrix4d const& matrix)
{
	m_matrix = matrix;
}

Eigen::AlignedBox3d Data::bounds() const
{
	// An empty box, which adds nothing when DataGroup extends its own box with it.
	return Eigen::AlignedBox3d();
}

char const* kindName(Data::Kind kind)
{
	switch (kind)
	{
		case Data::Kind::Unknown:
			return "Unknown";
		case Data::Kind::Image:
			return "Image";
		case Data::Kind::Volume:
			return "Volume";
		case Data::Kind::ImageSet:
			return "ImageSet";
		case Data::Kind::VolumeSet:
			return "VolumeSet";
		case Data::Kind::PointSet:
			return "PointSet";
		case Data::Kind::Mesh:
			return "Mesh";
		case Data::Kind::Stream:
			return "Stream";
		case Data::Kind::Group:
			return "Group";
	}
	// Reached only for a value outside the enumerators, such as an integer cast to the enum.
	return "Unknown";
}

char const* modalityName(Data::Modality modality)
{
	switch (modality)
	{
		case Data::Modality::NA:
			return "NA";
		case Data::Modality::XRay:
			return "XRay";
		case Data::Modality::CT:
			return "CT";
		case Data::Modality::MRI:
			return "MRI";
		case Data::Modality::Ultrasound:
			return "Ultrasound";
		case Data::Modality::Video:
			return "Video";
		case Data::Modality::NM:
			return "NM";
		case Data::Modality::OCT:
			return "OCT";
		case Data::Modality::Label:
			return "Label";
		case Data::Modality::Other:
			return "Other";
	}
	return "NA";
}

} // namespace Vexaluma
