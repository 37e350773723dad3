#pragma once
// One ROI of an RT Structure Set on a point cloud: which runs of the cloud's points form which contour, the
// ROI's display colour, its frame of reference and how it was generated. A point cloud is an RT structure
// exactly when it carries this component.
#include <VexalumaFramework/Data/DataComponent.h>

#include <Eigen/Core>

#include <cstdint>
#include <string>
#include <vector>

namespace Vexaluma {
class PointCloud;
}

namespace Vexaluma::Dicom {

class RTStructureDataComponent : public DataComponent<RTStructureDataComponent>
{
public:
	/// ROI Generation Algorithm (3006,0036).
	enum GenerationAlgorithm : std::int32_t
	{
		NONE = 0,
		AUTOMATIC = 1,
		SEMIAUTOMATIC = 2,
		MANUAL = 3
	};

	/// One contour: `length` points of the owning cloud from `startIndex` on.
	struct Contour
	{
		/// Contour Geometric Type (3006,0042).
		enum GeometricType : std::int32_t
		{
			POINT = 0,
			OPEN_PLANAR = 1,
			CLOSED_PLANAR = 2,
			OPEN_NONPLANAR = 3
		};

		std::uint64_t startIndex = 0;
		std::uint64_t length = 0;
		GeometricType type = POINT;

		bool operator==(Contour const& other) const
		{
			return startIndex == other.startIndex && length == other.length && type == other.type;
		}
		/// Copies of the run's points; empty, with an error log, when the run does not fit the cloud.
		std::vector<Eigen::Vector3d> extractPoints(PointCloud const& cloud) const;
	};

	std::string id() const override { return "RTStructureDataComponent"; }

	void configure(Properties const* properties) override;
	void configuration(Properties* properties) const override;

	/// Compares contours, frame of reference, colour (exactly; NaN never equal) and generation algorithm; the
	/// Configurable part is not compared.
	bool operator==(RTStructureDataComponent const& other) const;

	std::vector<Contour> contours;
	Eigen::Vector3d color{0.0, 0.0, 0.0}; ///< red, green, blue; nominally 0..1
	std::string referencedFrameOfReferenceUID;
	std::int32_t generationAlgorithm = NONE; ///< a GenerationAlgorithm; other values are kept as they are
};

/// Text of a geometric type ("CLOSED_PLANAR"); empty for values outside the four terms.
std::string geometricTypeText(std::int32_t type);
/// Text of a generation algorithm ("MANUAL"); empty for NONE and values outside the terms.
std::string generationAlgorithmText(std::int32_t algorithm);

} // namespace Vexaluma::Dicom
