// The Image Plane module and the conversion between Image Position / Image Orientation and image poses.
//
// A pose maps image to patient coordinates: its columns are the unit row direction, the unit column
// direction, their cross product and the patient position of the centre of the pixel grid. Pixel (i, j) of
// slice k lies at pose * ((i - (W - 1) / 2) sx, (j - (H - 1) / 2) sy, (k - (S - 1) / 2) sz).
#include "Dicom/DicomModule.h"
#include "Dicom/VolumeReconstruction.h"

#include <VexalumaFramework/Core/Pose.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <Eigen/Geometry>

namespace Vexaluma::Dicom {

namespace {

// Each validator set through here accepts a value only when it has exactly `count` numbers, so
// positions are checked for three and orientations for six.
void setSizeValidator(Element<std::vector<double>>& element, std::size_t count)
{
	element.setValidator([count](std::vector<double> const& values) { return values.size() == count; });
}

} // namespace

ImagePlane::DetectorInformationSequence::DetectorInformationSequence(DcmItem& item, bool)
	: SequenceItem(item)
	, m_imagePositionPatient(*this, DCM_ImagePositionPatient, ElementBase::Conditional)
	, m_imageOrientationPatient(*this, DCM_ImageOrientationPatient, ElementBase::Conditional)
{
	setSizeValidator(m_imagePositionPatient, 3);
	setSizeValidator(m_imageOrientationPatient, 6);
}

ImagePlane::DetectorInformationSequence::~DetectorInformationSequence() = default;

ImagePlane::ImagePlane(ModuleList& list, Type type, bool searchIntoSub)
	: Module(list, type)
	, m_sliceThickness(*this, DCM_SliceThickness, ElementBase::Mandatory, searchIntoSub)
	, m_spacingBetweenSlices(*this, DCM_SpacingBetweenSlices, ElementBase::Conditional, searchIntoSub)
	, m_imagePositionPatient(*this, DCM_ImagePositionPatient, ElementBase::Conditional, searchIntoSub)
	, m_imageOrientationPatient(*this, DCM_ImageOrientationPatient, ElementBase::Conditional, searchIntoSub)
	, m_detectorInformationSequence(*this, DCM_DetectorInformationSequence, ElementBase::Conditional)
	, m_isNuclearMedicine(false)
{
	// The SOP Class UID is read straight from the dataset and without searching sub-sequences.
	// Only for Nuclear Medicine images do the position and orientation come from the Detector
	// Information Sequence instead of the top-level elements.
	m_isNuclearMedicine =
		Element<std::string>(*m_dataset, DCM_SOPClassUID, ElementBase::Conditional, false).value(std::string()) ==
		UID_NuclearMedicineImageStorage;

	m_sliceThickness.setValidator([](double const& value) { return value > 0.0; });
	// Negative spacing passes, and only exactly zero is refused.
	m_spacingBetweenSlices.setValidator([](double const& value) { return !(value == 0.0); });
	setSizeValidator(m_imagePositionPatient, 3);
	setSizeValidator(m_imageOrientationPatient, 6);
	// These conditions make the top-level position and orientation and the detector sequence stand
	// in for each other, so each image needs just one of the two sources.
	m_imagePositionPatient.setCondition([this] { return !m_isNuclearMedicine; });
	m_imageOrientationPatient.setCondition([this] { return !m_isNuclearMedicine; });
	m_detectorInformationSequence.setCondition([this] { return m_isNuclearMedicine; });
}

ImagePlane::~ImagePlane() = default;

bool ImagePlane::computeTransformation(ImageDescriptor const& descriptor, Eigen::Matrix4d& matrix) const
{
	// For Nuclear Medicine images only the first detector item is used. With an empty sequence,
	// the top-level elements are used, as for any other image.
	if (m_isNuclearMedicine && !m_detectorInformationSequence.empty())
	{
		DetectorInformationSequence const& item = m_detectorInformationSequence[0];
		return Utils::computeTransformation(
			item.m_imagePositionPatient, item.m_imageOrientationPatient, descriptor, matrix, this);
	}
	return Utils::computeTransformation(m_imagePositionPatient, m_imageOrientationPatient, descriptor, matrix, this);
}

Eigen::Vector3d ImagePlane::positionUnits() const
{
	if (m_isNuclearMedicine && !m_detectorInformationSequence.empty())
		return Utils::positionUnits(m_detectorInformationSequence[0].m_imagePositionPatient);
	return Utils::positionUnits(m_imagePositionPatient);
}

void ImagePlane::saveTransformation(ImageDescriptor const& descriptor, Eigen::Matrix4d const& matrix, int slice)
{
	// Slice thickness is written only for metric volumes of more than one slice, taken from the z
	// spacing.
	if (descriptor.slices > 1 && descriptor.isMetric)
		m_sliceThickness.setValue(descriptor.spacing.z());
	if (!Utils::saveTransformation(m_imagePositionPatient, m_imageOrientationPatient, descriptor, matrix, slice))
		registerError(Error::UnsupportedFeature, Error::Warning,
			"Can not write ImagePlane module: Non-rigid transformation matrix unsupported in DICOM.");
}

namespace Utils {

bool computeTransformation(Element<std::vector<double>> const& position,
	Element<std::vector<double>> const& orientation, ImageDescriptor const& descriptor, Eigen::Matrix4d& matrix,
	ErrorRecorder const* recorder)
{
	// The identity is set first, so every early `false` return leaves an identity pose behind.
	matrix.setIdentity();
	if (!orientation.isValid() || !position.isValid())
		return false;
	// Indexing up to o[5] and p[2] assumes six and three values, which the size validators set on
	// these elements check.
	std::vector<double> const o = orientation.value();
	std::vector<double> const p = position.value();
	Eigen::Vector3d row(o[0], o[1], o[2]);
	Eigen::Vector3d column(o[3], o[4], o[5]);
	if (row.norm() == 0.0 || column.norm() == 0.0)
	{
		if (recorder)
			recorder->registerError(Error::InvalidValue, Error::Warning,
				"Ignoring invalid ImageOrientationPatient tags which result in zero coordinate vectors.",
				TagProxy(DCM_ImageOrientationPatient));
		return false;
	}
	if (row.squaredNorm() > 0.0)
		row /= row.norm();
	if (column.squaredNorm() > 0.0)
		column /= column.norm();
	Eigen::Vector3d const normal = row.cross(column);
	Eigen::Vector3d const first(p[0], p[1], p[2]);
	// The half extent runs between the centres of the outer pixels. For example, width 512 with
	// spacing 0.5 gives 511 / 2 * 0.5 = 127.75 along the row direction.
	double const halfWidth = (descriptor.width - 1) / 2.0 * descriptor.spacing.x();
	double const halfHeight = (descriptor.height - 1) / 2.0 * descriptor.spacing.y();
	matrix.block<3, 1>(0, 0) = row;
	matrix.block<3, 1>(0, 1) = column;
	matrix.block<3, 1>(0, 2) = normal;
	// Image Position is the centre of the first pixel. Stepping half the grid along the unit row
	// and column directions gives the centre of the pixel grid, which becomes the pose's
	// translation.
	matrix.block<3, 1>(0, 3) = first + row * halfWidth + column * halfHeight;
	return true;
}

Eigen::Vector3d positionUnits(Element<std::vector<double>> const& position)
{
	// The same tag is read again as text, so each component's written unit can be judged from the
	// string as stored.
	Element<std::vector<std::string>> const text(
		position.item(), position.tag(), ElementBase::Optional, position.searchIntoSubSequences());
	std::vector<std::string> const values = text.value(std::vector<std::string>{});
	// Anything other than three strings yields -1 in every component.
	if (values.size() != 3)
		return Eigen::Vector3d::Constant(-1.0);
	return Eigen::Vector3d(VolumeReconstruction::writtenUnit(values[0]), VolumeReconstruction::writtenUnit(values[1]),
		VolumeReconstruction::writtenUnit(values[2]));
}

bool saveTransformation(std::vector<double>& position, std::vector<double>& orientation,
	ImageDescriptor const& descriptor, Eigen::Matrix4d const& matrix, int slice)
{
	Eigen::Vector3d translation, rotation, scalingMinusOne, shear;
	// The matrix is split into affine parts. A scaling deviation or shear with a norm above 0.1 is
	// rejected, since DICOM only holds a rigid plane pose.
	Pose::matToAffine(matrix, translation, rotation, scalingMinusOne, shear, false);
	if (scalingMinusOne.norm() > 0.1 || shear.norm() > 0.1)
		return false;

	Eigen::Vector3d const c0 = matrix.block<3, 1>(0, 0);
	Eigen::Vector3d const c1 = matrix.block<3, 1>(0, 1);
	Eigen::Vector3d const c2 = matrix.block<3, 1>(0, 2);
	Eigen::Vector3d const t = matrix.block<3, 1>(0, 3);
	Eigen::Vector3d const row = c0.squaredNorm() > 0.0 ? Eigen::Vector3d(c0 / c0.norm()) : c0;
	Eigen::Vector3d const column = c1.squaredNorm() > 0.0 ? Eigen::Vector3d(c1 / c1.norm()) : c1;
	// The centre translation is moved back to the first pixel, then along the third column to the
	// wanted slice. For example, with 5 slices, slice 0 and z spacing 2, the shift is (0 - 2) * 2
	// = -4.
	Eigen::Vector3d const first = t - c0 * ((descriptor.width - 1) / 2.0 * descriptor.spacing.x()) -
		c1 * ((descriptor.height - 1) / 2.0 * descriptor.spacing.y()) +
		c2 * ((slice - (descriptor.slices - 1) / 2.0) * descriptor.spacing.z());
	// The orientation stores the normalized first two columns. A zero column is kept as zero
	// rather than divided by zero.
	orientation = {row.x(), row.y(), row.z(), column.x(), column.y(), column.z()};
	position = {first.x(), first.y(), first.z()};
	return true;
}

bool saveTransformation(Element<std::vector<double>>& position, Element<std::vector<double>>& orientation,
	ImageDescriptor const& descriptor, Eigen::Matrix4d const& matrix, int slice)
{
	std::vector<double> p;
	std::vector<double> o;
	// The elements are only written once the decomposition succeeds, so a rejected matrix leaves
	// their earlier values unchanged.
	if (!saveTransformation(p, o, descriptor, matrix, slice))
		return false;
	position.setValue(p);
	orientation.setValue(o);
	return true;
}

} // namespace Utils

} // namespace Vexaluma::Dicom
