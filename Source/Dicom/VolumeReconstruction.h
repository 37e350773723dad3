#pragma once
// Turning a flat list of frames into output images: orientation stacks, sorting along the slice normal,
// cuts where the slice geometry breaks, 4D (time) series, partitions by an attribute, and slice spacing.
#include "Dicom/DicomIOD.h"

#include <Eigen/Core>

#include <functional>
#include <string>
#include <vector>

namespace Vexaluma::Dicom {

class ErrorRecorder;
class IOD;
template <class T>
class Element;

/// Stateless functions; every result that groups frames is a list of output images, each holding its frames
/// in slice order. Frames are copied into the results; the inputs are left alone (except by
/// sortFramesByPosition, which sorts its argument).
namespace VolumeReconstruction {

/// Sorts the frames stably along the normal of the first frame (ascending dot product of position and normal).
void sortFramesByPosition(std::vector<FrameDescriptor>& frames);

/// Largest angle, in degrees, between a slice normal and the line through the slices of one volume, beyond what
/// the rounding of the stored positions explains.
double maxAllowedGantryTilt();

/// Largest number of decimal places among the values of a multi-valued text element (exponents included).
int maxTransformationDigits(Element<std::vector<std::string>> const& element);

/// Largest number of decimal places of Image Position (Patient) over the datasets of the frames.
int maxTransformationDigits(std::vector<FrameDescriptor> const& frames);

/// One unit of the last decimal place written in one DS text (trailing zeros count: the writer wrote them),
/// exponents included; 0 for a whole number and for text that is no number.
double writtenUnit(std::string const& text);

/// Tolerance, in millimetres, for a change of the distance between neighbouring slices.
double sliceVarianceThreshold(std::vector<FrameDescriptor> const& frames);

/// The record of `unplaced` of `total` frames that have no position and orientation of their dataset's and are
/// therefore images of their own (none when `unplaced` is 0).
void recordFramesWithoutPosition(std::size_t unplaced, std::size_t total, ErrorRecorder const& recorder);

/// The records of geometry that the images get but their files do not state, once per set: a place (at the origin,
/// unrotated) for each image whose first frame has no pose, and a pixel spacing of 1 for each one without a metric
/// spacing. The record of a place names what the file lacks and what it states instead (a position on a slide,
/// the patient's position, the positioner's angles, half of a plane), never more than it lacks.
void recordMadeUpGeometry(std::vector<std::vector<FrameDescriptor>> const& images, ErrorRecorder const& recorder);

/// Groups frames into volumes (or into the time points of a 4D series, each cut where its slices break as any
/// stack is). Frames of another orientation, or of another size or pixel spacing than most frames of theirs, never
/// share a volume; a frame without a position and orientation that its dataset states (or that could be read) is
/// an image of its own, with a record. Geometry problems go to the recorder when one is given.
std::vector<std::vector<FrameDescriptor>> groupVolumes(
	std::vector<FrameDescriptor> const& frames, ErrorRecorder const* recorder);

/// One volume per time point when the frames form a 4D series (every position equally often); else empty. The
/// time points are as found: groupVolumes also judges the slice geometry of each.
std::vector<std::vector<FrameDescriptor>> group4DVolumes(std::vector<FrameDescriptor> const& frames);

/// Splits frames by the integer value of an element of their IOD, in order of first appearance. A single
/// partition of all frames when the element is not valid on some frame or when every value occurs once. A split
/// is recorded, naming the element, when a recorder is given.
std::vector<std::vector<FrameDescriptor>> partitionFramesByTag(
	std::function<Element<int> const&(IOD*)> const& elementOf, std::vector<FrameDescriptor> const& frames,
	ErrorRecorder const* recorder = nullptr);

/// Slice spacing of a finished volume (frames in slice order): the mean distance between neighbours, or
/// Spacing Between Slices when every dataset agrees on it and it lies within what the rounding of the written
/// positions leaves open. One frame takes Spacing Between Slices, else Slice Thickness, else 1.0 (as does none).
double computeSliceSpacing(std::vector<FrameDescriptor> const& frames);

/// Frames of one orientation placed on one regular grid of slices along their normal.
struct SliceGrid
{
	/// Why the frames cannot share one grid without moving; empty when they can.
	std::string refusal;
	/// Distance between neighbouring slices of the grid.
	double spacing = 1.0;
	/// Slices from the lowest frame to the highest, counted before anything is allocated: positions come from
	/// files, and a caller bounds this before it makes a volume. Zero when refused.
	double span = 0.0;
	/// The grid slice of each input frame (in input order); empty when refused or when the span exceeds an int.
	std::vector<int> sliceOfFrame;
	/// Image to patient of the whole grid, as a volume's pose: the frames' orientation and the position of the
	/// centre of the grid.
	Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
};

/// Places every frame at its own position on one regular grid, with empty slices where no frame lies and
/// frames that share a position sharing a slice. The spacing is `preferredSpacing` (when positive) if every
/// frame lies on a grid of it, else the smallest step between distinct positions or, when frames were left out on
/// both sides of every frame, the coarsest of its whole fractions down to an eighth that every frame lies on. The
/// positions are as precise as each value's own last written place, as for the volumes of image series: the
/// stated spacing and the smallest step may be off by the rounding of a step, and each frame's slice is counted
/// from a neighbour only where no other count fits any spacing still possible, so that rounding cannot add up
/// over a long stack; the spacing is the one that fits all frames best. A frame lies on the grid when it is within
/// the rounding of its position (a two-hundredth of a pixel for exact positions) of its slice along the normal,
/// and within the allowed tilt of the line along the normal as for volumes of image series. Refused when frames
/// lack a pose, differ in orientation or size, or lie on no such grid.
SliceGrid placeOnGrid(std::vector<FrameDescriptor> const& frames, double preferredSpacing);

} // namespace VolumeReconstruction
} // namespace Vexaluma::Dicom
