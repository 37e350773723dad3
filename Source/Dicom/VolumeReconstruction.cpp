#include "Dicom/VolumeReconstruction.h"

#include "Dicom/DicomElement.h"
#include "Dicom/DicomError.h"
#include "Dicom/DicomHeldSequence.h"
#include "Dicom/DicomIOD.h"

#include <VexalumaFramework/Core/Log.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dctag.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace Vexaluma::Dicom {

namespace {

// Squared relative precisions: equal orientations when stacking, equal whole poses when looking for a 4D series.
constexpr double kOrientationPrecisionSquared = 1.0000000000000002e-10;
constexpr double kPosePrecisionSquared = 1e-24;
// A step between two slices shorter than this is no step.
constexpr double kZeroDistance = 1e-16;
constexpr double kPi = 3.141592653589793;
constexpr double kThresholdAddend = 4.440892098500626e-16;
// A gap of more slice steps than this separates volumes; it is not counted as missing frames.
constexpr double kMaxStepsInAGap = 1e6;

char const* const kChannel = "DICOM";

// Numbers in log lines are written the way a default output stream writes a double (six significant digits).
std::string streamText(double value)
{
	std::ostringstream out;
	out << value;
	return out.str();
}

void logLine(Log::Level level, char const* channel, std::string const& text)
{
	if (Log::isAccepted(level, channel))
		Log::log(level, channel, text);
}

template <class Derived>
bool relativeEqual(Eigen::MatrixBase<Derived> const& a, Eigen::MatrixBase<Derived> const& b, double precisionSquared)
{
	double const diff = (a - b).squaredNorm();
	return diff <= precisionSquared * std::min(a.squaredNorm(), b.squaredNorm());
}

Eigen::Vector3d position(FrameDescriptor const& frame)
{
	return frame.pose.block<3, 1>(0, 3);
}
Eigen::Vector3d normal(FrameDescriptor const& frame)
{
	return frame.pose.block<3, 1>(0, 2);
}
Eigen::Matrix3d orientation(FrameDescriptor const& frame)
{
	return frame.pose.block<3, 3>(0, 0);
}

Eigen::Vector3d normalised(Eigen::Vector3d v)
{
	double const sq = v.squaredNorm();
	if (sq > 0.0)
		v /= std::sqrt(sq);
	return v;
}

using Volumes = std::vector<std::vector<FrameDescriptor>>;
// Volumes as positions in the input list: frames are copied once, into the finished result.
using IndexVolumes = std::vector<std::vector<std::size_t>>;

// What cutting stacks found, over one stack or summed over several (the time points of a 4D series).
struct StackCounters
{
	std::size_t frames = 0;
	int steps = 0; // between neighbouring frames of a stack
	int zeroSteps = 0;
	int tiltedSteps = 0;
	std::int64_t missingFrames = 0;
	double tiltAngleSum = 0.0;
	double largestVariation = 0.0;
	int variations = 0; // changes of the slice distance that cut the stack

	StackCounters& operator+=(StackCounters const& other)
	{
		frames += other.frames;
		steps += other.steps;
		zeroSteps += other.zeroSteps;
		tiltedSteps += other.tiltedSteps;
		missingFrames += other.missingFrames;
		tiltAngleSum += other.tiltAngleSum;
		largestVariation = std::max(largestVariation, other.largestVariation);
		variations += other.variations;
		return *this;
	}
};

// Stable ascending order of the frames along the normal of the first one (a zero normal is used as it is).
// Keys that are not numbers go last, so that the order stays a strict weak ordering.
void sortByPosition(std::vector<FrameDescriptor> const& frames, std::vector<std::size_t>& indices)
{
	if (indices.empty())
		return;
	Eigen::Vector3d const n = normalised(normal(frames[indices.front()]));
	std::vector<std::pair<double, std::size_t>> keys(indices.size());
	for (std::size_t i = 0; i < indices.size(); ++i)
		keys[i] = {n.dot(position(frames[indices[i]])), indices[i]};
	std::stable_sort(keys.begin(), keys.end(), [](auto const& a, auto const& b) {
		bool const aNan = std::isnan(a.first), bNan = std::isnan(b.first);
		return aNan != bNan ? bNan : (!aNan && a.first < b.first);
	});
	for (std::size_t i = 0; i < indices.size(); ++i)
		indices[i] = keys[i].second;
}

// Decimal places of Image Position (Patient) over the datasets of the frames. Each IOD reads its dataset once;
// the IODs are visited in memory order: thousands of datasets read in slice order (rarely the order they were
// made in) would mostly miss the caches.
int maxDigits(std::vector<FrameDescriptor> const& frames, std::vector<std::size_t> const& indices)
{
	std::vector<IOD*> iods;
	iods.reserve(indices.size());
	for (std::size_t i : indices)
		if (frames[i].iod)
			iods.push_back(frames[i].iod);
	std::sort(iods.begin(), iods.end(), std::less<IOD*>());
	iods.erase(std::unique(iods.begin(), iods.end()), iods.end());
	int result = 0;
	for (IOD* iod : iods)
		result = std::max(result, iod->positionDigits());
	return result;
}

// The tolerance for the first frame's pixel spacing and the precision of the stored positions (0: exact).
double varianceThreshold(Eigen::Vector3d const& spacing, double precision)
{
	return std::max(0.01 * (spacing.x() + spacing.y()), 3.0 * precision) + kThresholdAddend;
}

// The precision that the decimal places alone promise: one unit of the last place, each position being off by up
// to half of it. Positions without decimal places are taken as exact.
double decimalPrecision(int digits)
{
	return digits > 0 ? std::pow(10.0, -digits) : 0.0;
}

// The frames sorted along the normal, their positions, the unit of the last written place of each value of the
// positions and the lengths of the steps between them.
struct SortedStack
{
	std::vector<std::size_t> frames;
	std::vector<Eigen::Vector3d> positions;
	std::vector<Eigen::Vector3d> units;
	Eigen::Vector3d normal;
	std::vector<double> gap; // length of each step
};

// Whether every position lies on a grid of `grid` millimetres (shifted by any offset per coordinate), each value
// up to the rounding of its own last written place. Values are compared with the one of the finest place in their
// coordinate, so that each difference holds the rounding of two values.
bool onGrid(SortedStack const& stack, std::array<std::size_t, 3> const& finest, double grid, double tiny)
{
	for (int c = 0; c < 3; ++c)
	{
		double const reference = stack.positions[finest[c]][c];
		double const referenceHalf = 0.5 * stack.units[finest[c]][c];
		for (std::size_t k = 0; k < stack.positions.size(); ++k)
		{
			double const d = stack.positions[k][c] - reference;
			double const off = std::abs(d - grid * std::round(d / grid));
			if (!(off <= 0.5 * stack.units[k][c] + referenceHalf + tiny))
				return false;
		}
	}
	return true;
}

// The grid, in millimetres, to which the positions were rounded, when they show it; else the precision of their
// written places. Each value is only as precise as its own last written place: writers give a number of
// significant digits (-110.500, -78.3063, -3.35753), so the places vary with the magnitude, and the coarsest one
// bounds the rounding of the stack. Scanners also often compute positions on a coarse grid (0.1 mm, say) and
// write them with more places than that grid has (-78.3063, -79.3063, -80.2063): the places written then promise
// a precision the positions do not have. Rounding shows as steps that differ across the slice plane, where the
// steps of a straight or sheared series are all alike; a gap or a change of spacing only changes a step along the
// normal. The grid is the coarsest of 1, 2 and 5 times a power of ten up to 1 mm on which every value lies up to
// its own rounding, as long as it stays below a quarter of the typical step (coarser rounding cannot be told
// apart from missing slices).
double positionPrecision(SortedStack const& stack)
{
	std::size_t const n = stack.positions.size();
	double finestUnit = 0.0;
	std::array<std::size_t, 3> finest{0, 0, 0};
	for (std::size_t k = 0; k < n; ++k)
		for (int c = 0; c < 3; ++c)
		{
			double const u = stack.units[k][c];
			if (u > 0.0 && (finestUnit == 0.0 || u < finestUnit))
				finestUnit = u;
			if (u < stack.units[finest[c]][c])
				finest[c] = k;
		}
	// Without a grid, the finest place written: a value whose trailing zeros were dropped ("-805.0" beside
	// "-825.019119") is no coarser than the others.
	double const written = finestUnit;
	if (n < 3)
		return written;
	// Whole numbers only: exact unless they show rounding, to a grid of 1 mm at the finest.
	if (finestUnit == 0.0)
		finestUnit = 1.0;

	bool rounded = false;
	for (std::size_t k = 0; k + 2 < n && !rounded; ++k)
	{
		if (stack.gap[k] < kZeroDistance || stack.gap[k + 1] < kZeroDistance)
			continue;
		Eigen::Vector3d const change =
			(stack.positions[k + 2] - stack.positions[k + 1]) - (stack.positions[k + 1] - stack.positions[k]);
		rounded = (change - change.dot(stack.normal) * stack.normal).norm() >= 0.5 * finestUnit;
	}
	if (!rounded)
		return written;

	std::vector<double> lengths;
	lengths.reserve(n - 1);
	for (double g : stack.gap)
		if (g >= kZeroDistance)
			lengths.push_back(g);
	if (lengths.empty())
		return written;
	std::nth_element(lengths.begin(), lengths.begin() + lengths.size() / 2, lengths.end());
	double const typicalStep = lengths[lengths.size() / 2];

	// The coarsest of 1 mm, 0.5, 0.2, 0.1, 0.05 ... down to the finest written place.
	// Differences of positions read as doubles carry their own error of about 1e-13 mm.
	double const tiny = std::max(1e-3 * finestUnit, 1e-11);
	int const places = std::min(12, static_cast<int>(std::lround(-std::log10(finestUnit))));
	for (int p = 0; p <= places; ++p)
		for (double part : {1.0, 2.0, 5.0})
		{
			double const grid = std::pow(10.0, -p) / part;
			if (grid < finestUnit * (1.0 - 1e-9) || !onGrid(stack, finest, grid, tiny))
				continue;
			return grid <= 0.25 * typicalStep ? std::max(written, grid) : written;
		}
	return written;
}

// How far apart two stored positions can lie from rounding alone: each coordinate of each is off by up to half
// the precision.
double roundingSlack(double precision)
{
	return std::sqrt(3.0) * precision;
}

// The angle in degrees between `offset` and the line along `n`.
double angleToNormal(Eigen::Vector3d const& offset, Eigen::Vector3d const& n)
{
	double const along = std::abs(offset.dot(n));
	double const across = (offset - offset.dot(n) * n).norm();
	return std::atan2(across, along) * 180.0 / kPi;
}

// Whether `offset` leaves the line along `n` by more than `tangent` times its length along it plus `slack`.
bool tiltedBeyond(Eigen::Vector3d const& offset, Eigen::Vector3d const& n, double tangent, double slack)
{
	double const along = std::abs(offset.dot(n));
	double const across = (offset - offset.dot(n) * n).norm();
	return across > tangent * along + slack;
}

// The frames missing in a gap of `gap` between frames that are `step` apart next to it: k - 1 when the gap is
// about k steps (k >= 2, within the threshold for each step), else none.
std::int64_t missingInGap(double step, double gap, double threshold)
{
	double const steps = gap / step;
	if (!(steps >= 1.5) || steps > kMaxStepsInAGap)
		return 0;
	double const k = std::round(steps);
	return std::abs(gap - k * step) <= k * threshold ? std::int64_t(k) - 1 : 0;
}

// Judges the tilt of a run of slices as a whole and appends the volumes it holds. A shear too small to show in
// one step grows with the number of slices, while rounding does not. The run is one volume when no step of it is
// tilted on its own and every slice lies within the allowed angle of the normal, up to rounding, both from the
// first slice and to the last. Otherwise the run bends when its last slice lies within the allowed angle from its
// first, or when an inner slice leaves the line between them by more than the allowed angle and rounding: it is
// cut at the slice farthest from that line, on the side of the steeper step, and each part is judged again. A run
// that does not bend is tilted as a whole, and each of its slices stands alone.
class RunJudge
{
public:
	RunJudge(SortedStack const& stack, std::vector<char> const& tiltedStep, double tangent, double slack,
		StackCounters& counters, IndexVolumes& result)
		: m_stack(stack)
		, m_tiltedStep(tiltedStep)
		, m_tangent(tangent)
		, m_slack(slack)
		, m_counters(counters)
		, m_result(result)
	{}

	// `first` and `last` are places in the sorted stack.
	void judge(std::size_t first, std::size_t last)
	{
		// Parts waiting to be judged, the next one last, so that volumes come out in slice order. Bends are cut
		// a limited number of times; a run that bends more often than that (no scanner writes such a run) has its
		// remaining parts judged without further cuts, which keeps the work linear in the slices.
		std::vector<std::pair<std::size_t, std::size_t>> parts{{first, last}};
		int cutsLeft = 64;
		while (!parts.empty())
		{
			auto const [a, b] = parts.back();
			parts.pop_back();
			if (b == a || oneVolume(a, b))
			{
				emit(a, b);
				continue;
			}
			// A run whose ends lie within the allowed angle holds a tilt part way: it bends wherever it lies
			// farthest from the line between its ends. One whose ends do not may be tilted as a whole.
			bool const tilted = tiltedBeyond(position(b) - position(a), m_stack.normal, m_tangent, m_slack);
			std::size_t const bend = b - a >= 2 && cutsLeft > 0 ? farthestBend(a, b, tilted) : a;
			if (bend == a)
			{
				double const angle = angleToNormal(position(b) - position(a), m_stack.normal);
				for (std::size_t k = a; k <= b; ++k)
					emit(k, k);
				m_counters.tiltedSteps += static_cast<int>(b - a);
				m_counters.tiltAngleSum += static_cast<double>(b - a) * angle;
				continue;
			}
			--cutsLeft;
			// Cut the steeper of the two steps at the bend. Its angle is taken over the longest lines through it,
			// from the step to either end of the run, which rounding moves least.
			double const before = angleToNormal(position(bend) - position(bend - 1), m_stack.normal);
			double const after = angleToNormal(position(bend + 1) - position(bend), m_stack.normal);
			std::size_t const cut = after >= before ? bend : bend - 1;
			++m_counters.tiltedSteps;
			m_counters.tiltAngleSum += std::max(angleToNormal(position(cut + 1) - position(a), m_stack.normal),
				angleToNormal(position(b) - position(cut), m_stack.normal));
			parts.push_back({cut + 1, b});
			parts.push_back({a, cut});
		}
	}

private:
	Eigen::Vector3d const& position(std::size_t k) const { return m_stack.positions[k]; }

	void emit(std::size_t a, std::size_t b)
	{
		m_result.emplace_back(m_stack.frames.begin() + static_cast<std::ptrdiff_t>(a),
			m_stack.frames.begin() + static_cast<std::ptrdiff_t>(b + 1));
	}

	bool oneVolume(std::size_t a, std::size_t b) const
	{
		for (std::size_t k = a + 1; k <= b; ++k)
		{
			if (m_tiltedStep[k - 1] || tiltedBeyond(position(k) - position(a), m_stack.normal, m_tangent, m_slack))
				return false;
			if (k < b && tiltedBeyond(position(b) - position(k), m_stack.normal, m_tangent, m_slack))
				return false;
		}
		return true;
	}

	// The inner slice farthest from the line from the first to the last slice. When `onlyBeyond`, only if some
	// inner slice leaves that line by more than rounding and the allowed angle from the nearer end; else `a`: the
	// run is straight.
	std::size_t farthestBend(std::size_t a, std::size_t b, bool onlyBeyond) const
	{
		Eigen::Vector3d const chord = position(b) - position(a);
		double const length = chord.norm();
		if (!(length >= kZeroDistance))
			return a;
		Eigen::Vector3d const direction = chord / length;
		std::size_t farthest = a;
		double largest = 0.0;
		bool bends = false;
		for (std::size_t k = a + 1; k < b; ++k)
		{
			Eigen::Vector3d const offset = position(k) - position(a);
			double const along = offset.dot(direction);
			double const across = (offset - along * direction).norm();
			bends = bends || across > m_slack + m_tangent * std::min(std::abs(along), std::abs(length - along));
			if (across > largest)
			{
				largest = across;
				farthest = k;
			}
		}
		return bends || !onlyBeyond ? farthest : a;
	}

	SortedStack const& m_stack;
	std::vector<char> const& m_tiltedStep;
	double const m_tangent;
	double const m_slack;
	StackCounters& m_counters;
	IndexVolumes& m_result;
};

// The frames (at least one) sorted along the normal of the first of them, with their positions and steps.
SortedStack sortedStack(std::vector<FrameDescriptor> const& frames, std::vector<std::size_t> indices)
{
	sortByPosition(frames, indices);
	std::size_t const n = indices.size();
	SortedStack stack;
	stack.normal = normalised(normal(frames[indices.front()]));
	stack.positions.resize(n);
	stack.units.resize(n);
	// Frames whose written places were not read take those of their datasets (read only when needed).
	std::optional<double> datasetUnit;
	for (std::size_t k = 0; k < n; ++k)
	{
		FrameDescriptor const& frame = frames[indices[k]];
		stack.positions[k] = position(frame);
		if (frame.positionUnit.minCoeff() >= 0.0)
			stack.units[k] = frame.positionUnit;
		else
		{
			if (!datasetUnit)
				datasetUnit = decimalPrecision(maxDigits(frames, indices));
			stack.units[k] = Eigen::Vector3d::Constant(*datasetUnit);
		}
	}
	stack.gap.resize(n - 1);
	for (std::size_t k = 0; k + 1 < n; ++k)
		stack.gap[k] = (stack.positions[k + 1] - stack.positions[k]).norm();
	stack.frames = std::move(indices);
	return stack;
}

// Cuts one stack of frames of one orientation and size (more than one frame) into volumes and appends them to
// the result; returns what it found, for recordCuts.
StackCounters cutStack(
	std::vector<FrameDescriptor> const& frames, std::vector<std::size_t> indices, IndexVolumes& result)
{
	SortedStack const stack = sortedStack(frames, std::move(indices));
	std::size_t const n = stack.frames.size();
	auto const& gap = stack.gap;

	double const precision = positionPrecision(stack);
	double const threshold = varianceThreshold(frames[stack.frames.front()].imageDescriptor.spacing, precision);
	if (Log::isAccepted(Log::Level::Debug, kChannel))
		Log::log(Log::Level::Debug, kChannel, "Slice variance threshold: " + streamText(threshold));
	double const tiltTangent = std::tan(VolumeReconstruction::maxAllowedGantryTilt() * kPi / 180.0);
	double const slack = roundingSlack(precision);

	// A step that leaves the normal by more than the allowed angle and rounding is tilted on its own. It does not
	// end the run: a shear is judged over the whole run, which cuts it. Nor is its length a slice distance.
	std::vector<char> tiltedStep(n - 1, 0);
	for (std::size_t k = 0; k + 1 < n; ++k)
		tiltedStep[k] = gap[k] >= kZeroDistance &&
			tiltedBeyond(stack.positions[k + 1] - stack.positions[k], stack.normal, tiltTangent, slack);

	StackCounters counters;
	counters.frames = n;
	counters.steps = static_cast<int>(n) - 1;
	RunJudge judge(stack, tiltedStep, tiltTangent, slack, counters, result);
	// The run being built, as places in the sorted stack (`open` is false when none is), and where its last part
	// between tilted steps begins.
	std::size_t runStart = 0;
	std::size_t partStart = 0;
	bool open = true;
	for (std::size_t i = 1; i < n; ++i)
	{
		double const d = gap[i - 1];
		double const dn = i < n - 1 ? gap[i] : d;
		if (!open)
		{
			runStart = partStart = i;
			open = true;
			continue;
		}
		if (d < kZeroDistance)
		{
			++counters.zeroSteps;
			judge.judge(runStart, i - 1);
			runStart = partStart = i;
			continue;
		}
		if (tiltedStep[i - 1])
		{
			partStart = i;
			continue;
		}
		if ((i < n - 1 && tiltedStep[i]) || std::abs(d - dn) <= threshold)
			continue;
		// The slice distance changes at this frame. A gap of about k steps next to it means k - 1 frames are
		// missing: the gap after this frame, or the gap before it when this frame follows one that stands alone
		// (after a run of equal steps, a wider step before a narrower one is a change of spacing).
		std::int64_t const missing = dn > d ? missingInGap(d, dn, threshold)
			: partStart + 1 == i            ? missingInGap(dn, d, threshold)
											: 0;
		if (missing > 0)
			counters.missingFrames += missing;
		else if (dn >= kZeroDistance) // a zero step next is counted as such
		{
			counters.largestVariation = std::max(counters.largestVariation, std::abs(d - dn));
			++counters.variations;
		}
		if (dn > d)
		{
			judge.judge(runStart, i);
			open = false;
		}
		else
		{
			judge.judge(runStart, i - 1);
			runStart = partStart = i;
		}
	}
	if (open)
		judge.judge(runStart, n - 1);

	if (counters.largestVariation > 0.0 && Log::isAccepted(Log::Level::Info, kChannel))
		Log::log(
			Log::Level::Info, kChannel, "Variation between slices: " + streamText(counters.largestVariation) + " mm");

	return counters;
}

// Records why stacks were cut.
void recordCuts(StackCounters const& counters, ErrorRecorder const& recorder)
{
	int const steps = counters.steps;
	if (counters.tiltedSteps != 0)
		recorder.registerError(Error::UnsupportedFeature, Error::MinorWarning,
			fmt::format("Angle tilt exceeded on {}/{} frames({} deg vs. allowed {})", counters.tiltedSteps, steps,
				counters.tiltAngleSum / counters.tiltedSteps, VolumeReconstruction::maxAllowedGantryTilt()),
			TagProxy(DCM_GantryDetectorTilt));
	if (counters.zeroSteps != 0 && counters.zeroSteps < steps)
		recorder.registerError(Error::GeneralNotice, Error::MinorWarning,
			fmt::format("Zero or equal spacing on {}/{} frames", counters.zeroSteps, steps), TagProxy(0, 0));
	else if (counters.zeroSteps != 0)
		recorder.registerError(Error::UnsupportedFeature, Error::MinorWarning,
			fmt::format("All {} frames lie at one position and are loaded as separate images", counters.frames),
			TagProxy(DCM_ImagePositionPatient));
	if (counters.variations != 0)
		recorder.registerError(Error::UnsupportedFeature, Error::MinorWarning,
			fmt::format("The slice distance changes {} times (by up to {} mm) and the volume is split there",
				counters.variations, streamText(counters.largestVariation)),
			TagProxy(DCM_ImagePositionPatient));
	if (counters.missingFrames != 0)
		recorder.registerError(Error::UnsupportedFeature, Error::MinorWarning,
			fmt::format("{} frames are missing from volume", counters.missingFrames), TagProxy(0, 0));
}

struct FrameKey
{
	IOD const* iod;
	int frameIndex;
	bool operator==(FrameKey const& other) const { return iod == other.iod && frameIndex == other.frameIndex; }
};

struct FrameKeyHash
{
	std::size_t operator()(FrameKey const& key) const
	{
		return std::hash<IOD const*>()(key.iod) ^ (std::hash<int>()(key.frameIndex) * 0x9e3779b97f4a7c15ULL);
	}
};

// Splits `list` (places in `frames`) into groups of one `key(place)`, in order of first appearance; when there is
// more than one, `record` is told the first frame of the largest group and how many frames the others hold.
template <class Key, class Record>
IndexVolumes setApart(
	std::vector<FrameDescriptor> const& frames, std::vector<std::size_t> const& list, Key key, Record record)
{
	IndexVolumes groups;
	std::map<decltype(key(list.front())), std::size_t> groupOfKey;
	for (std::size_t i : list)
	{
		auto const [it, added] = groupOfKey.emplace(key(i), groups.size());
		if (added)
			groups.emplace_back();
		groups[it->second].push_back(i);
	}
	if (groups.size() > 1)
	{
		auto const common = std::max_element(
			groups.begin(), groups.end(), [](auto const& a, auto const& b) { return a.size() < b.size(); });
		record(frames[common->front()], list.size() - common->size());
	}
	return groups;
}

// The frames of `list` by their pixel spacing: spacings that differ by less than a ten-thousandth (the same
// spacing written with fewer places) share a class. Each frame's class, by its place in `frames`.
std::map<std::size_t, std::size_t> pixelSpacingClasses(
	std::vector<FrameDescriptor> const& frames, std::vector<std::size_t> const& list)
{
	auto const spacing = [&](std::size_t i) {
		Eigen::Vector2d const s = frames[i].imageDescriptor.spacing.head<2>();
		// Values that are not numbers go last, in one class of their own.
		return std::make_pair(std::isnan(s.x()) || std::isnan(s.y()), s);
	};
	std::vector<std::size_t> sorted = list;
	std::sort(sorted.begin(), sorted.end(), [&](std::size_t a, std::size_t b) {
		auto const [aNan, sa] = spacing(a);
		auto const [bNan, sb] = spacing(b);
		if (aNan != bNan)
			return bNan;
		return !aNan && (sa.x() < sb.x() || (sa.x() == sb.x() && sa.y() < sb.y()));
	});
	std::map<std::size_t, std::size_t> classOf;
	std::size_t classes = 0;
	std::size_t first = sorted.empty() ? 0 : sorted.front();
	for (std::size_t i : sorted)
	{
		auto const [nan, s] = spacing(i);
		auto const [firstNan, f] = spacing(first);
		if (nan != firstNan || (!nan && !relativeEqual(s, f, 1e-8)))
		{
			++classes;
			first = i;
		}
		classOf[i] = classes;
	}
	return classOf;
}

// Replaces every two-frame volume by two one-frame volumes, ordered as their frames first appear in the input
// (a frame is its IOD and its frame index); returns how many there were.
std::size_t splitTwoFrameVolumes(IndexVolumes& volumes, std::vector<FrameDescriptor> const& input)
{
	std::size_t const pairs = static_cast<std::size_t>(
		std::count_if(volumes.begin(), volumes.end(), [](auto const& v) { return v.size() == 2; }));
	if (pairs == 0)
		return 0;
	std::unordered_map<FrameKey, std::size_t, FrameKeyHash> firstOccurrence;
	for (std::size_t i = 0; i < input.size(); ++i)
		firstOccurrence.emplace(FrameKey{input[i].iod, input[i].frameIndex}, i);
	auto const occurrence = [&](std::size_t i) {
		return firstOccurrence.at(FrameKey{input[i].iod, input[i].frameIndex});
	};

	IndexVolumes split;
	split.reserve(volumes.size() + volumes.size() / 2);
	for (auto& volume : volumes)
	{
		if (volume.size() != 2)
		{
			split.push_back(std::move(volume));
			continue;
		}
		if (occurrence(volume[1]) < occurrence(volume[0]))
			std::swap(volume[0], volume[1]);
		split.push_back({volume[0]});
		split.push_back({volume[1]});
	}
	volumes = std::move(split);
	return pairs;
}

Volumes framesOf(std::vector<FrameDescriptor> const& frames, IndexVolumes const& volumes)
{
	Volumes result(volumes.size());
	for (std::size_t v = 0; v < volumes.size(); ++v)
	{
		result[v].reserve(volumes[v].size());
		for (std::size_t i : volumes[v])
			result[v].push_back(frames[i]);
	}
	return result;
}

void recordTwoFrameSplits(std::size_t pairs, ErrorRecorder const& recorder)
{
	if (pairs != 0)
		recorder.registerError(Error::UnsupportedFeature, Error::MinorWarning,
			fmt::format("{} volumes of 2 frames are loaded as separate images", pairs),
			TagProxy(DCM_ImagePositionPatient));
}

// The time points of a 4D series, each in ascending position order, when every position (whole pose) holds
// equally many frames, more than one, and there is more than one position; else none. Time point t holds the t-th
// occurrence of every position.
IndexVolumes timePointsOf(std::vector<FrameDescriptor> const& frames)
{
	if (frames.empty())
		return {};
	std::vector<std::size_t> sorted(frames.size());
	for (std::size_t i = 0; i < sorted.size(); ++i)
		sorted[i] = i;
	sortByPosition(frames, sorted);

	IndexVolumes positions{{sorted.front()}};
	for (std::size_t i = 1; i < sorted.size(); ++i)
	{
		if (relativeEqual(frames[sorted[i]].pose, frames[sorted[i - 1]].pose, kPosePrecisionSquared))
			positions.back().push_back(sorted[i]);
		else
			positions.push_back({sorted[i]});
	}

	std::size_t const perPosition = positions.front().size();
	if (positions.size() == 1 || perPosition == 1)
		return {};
	for (auto const& group : positions)
		if (group.size() != perPosition)
			return {};

	IndexVolumes timePoints(perPosition);
	for (std::size_t t = 0; t < perPosition; ++t)
	{
		timePoints[t].reserve(positions.size());
		for (auto const& group : positions)
			timePoints[t].push_back(group[t]);
	}
	return timePoints;
}

// Decimal places of one DS text, or -1 when the text does not count.
int decimalPlaces(std::string s)
{
	try
	{
		(void)std::stod(s);
	}
	catch (std::exception const&)
	{
		return -1;
	}
	std::size_t marker = s.find('e');
	if (marker == std::string::npos)
		marker = s.find('E');
	int exponent = 0;
	if (marker == std::string::npos)
	{
		if (s.find('.') == std::string::npos)
			return -1;
	}
	else
	{
		try
		{
			exponent = std::stoi(s.substr(marker + 1));
		}
		catch (std::exception const&)
		{
			if (Log::isAccepted(Log::Level::Warning, kChannel))
				Log::log(Log::Level::Warning, kChannel, "Could not extract exponent");
			exponent = 0;
		}
		s.resize(marker);
		if (s.find('.') == std::string::npos)
			return exponent < 0 ? -exponent : 0;
	}
	std::size_t const dot = s.find('.');
	std::size_t const last = s.find_last_not_of('0');
	int count = last != std::string::npos && last > dot ? static_cast<int>(last - dot) : 0;
	if (exponent < 0)
		count -= exponent;
	return count;
}

} // namespace

namespace VolumeReconstruction {

void sortFramesByPosition(std::vector<FrameDescriptor>& frames)
{
	std::vector<std::size_t> order(frames.size());
	for (std::size_t i = 0; i < order.size(); ++i)
		order[i] = i;
	sortByPosition(frames, order);
	std::vector<FrameDescriptor> sorted;
	sorted.reserve(frames.size());
	for (std::size_t i : order)
		sorted.push_back(std::move(frames[i]));
	frames = std::move(sorted);
}

double writtenUnit(std::string const& text)
{
	std::size_t const begin = text.find_first_not_of(' ');
	if (begin == std::string::npos)
		return 0.0;
	std::size_t const end = text.find_last_not_of(' ') + 1;
	std::string const value = text.substr(begin, end - begin);
	std::size_t const marker = value.find_first_of("eE");
	std::string const mantissa = value.substr(0, marker);
	int exponent = 0;
	if (marker != std::string::npos)
	{
		char* stop = nullptr;
		long const e = std::strtol(value.c_str() + marker + 1, &stop, 10);
		if (stop == value.c_str() + marker + 1 || *stop != '\0' || std::abs(e) > 300)
			return 0.0;
		exponent = static_cast<int>(e);
	}
	std::size_t i = mantissa.empty() || (mantissa[0] != '+' && mantissa[0] != '-') ? 0 : 1;
	int wholeDigits = 0, fractionDigits = 0;
	bool dot = false;
	for (; i < mantissa.size(); ++i)
	{
		if (mantissa[i] >= '0' && mantissa[i] <= '9')
			++(dot ? fractionDigits : wholeDigits);
		else if (mantissa[i] == '.' && !dot)
			dot = true;
		else
			return 0.0;
	}
	if (wholeDigits + fractionDigits == 0 || (!dot && marker == std::string::npos))
		return 0.0;
	int const places = fractionDigits - exponent;
	return places > 0 ? std::pow(10.0, -places) : 0.0;
}

double maxAllowedGantryTilt()
{
	return 0.2001;
}

int maxTransformationDigits(Element<std::vector<std::string>> const& element)
{
	int result = 0;
	for (auto const& text : element.value(std::vector<std::string>{}))
		result = std::max(result, decimalPlaces(text));
	return result;
}

int maxTransformationDigits(std::vector<FrameDescriptor> const& frames)
{
	std::vector<std::size_t> all(frames.size());
	for (std::size_t i = 0; i < all.size(); ++i)
		all[i] = i;
	return maxDigits(frames, all);
}

double sliceVarianceThreshold(std::vector<FrameDescriptor> const& frames)
{
	if (frames.empty())
		return 0.0;
	return varianceThreshold(frames.front().imageDescriptor.spacing, decimalPrecision(maxTransformationDigits(frames)));
}

void recordFramesWithoutPosition(std::size_t unplaced, std::size_t total, ErrorRecorder const& recorder)
{
	if (unplaced > 0)
		recorder.registerError(Error::UnsupportedFeature, Error::MinorWarning,
			fmt::format("{}/{} frames have no valid position and are loaded as separate images", unplaced, total),
			TagProxy(DCM_ImagePositionPatient));
}

namespace {

bool holdsValue(DcmItem* item, DcmTagKey const& tag)
{
	DcmElement* element = nullptr;
	return item && item->findAndGetElement(tag, element, OFFalse).good() && element && element->getLength() > 0;
}

DcmItem* firstItem(DcmItem* item, DcmTagKey const& sequence)
{
	DcmItem* found = nullptr;
	if (!item || item->findAndGetSequenceItem(sequence, found, 0).bad())
		return nullptr;
	return found;
}

bool inGroup(DcmItem* group, DcmTagKey const& sequence, DcmTagKey const& tag)
{
	return holdsValue(firstItem(group, sequence), tag);
}

// What a dataset states of where its frames lie, read once per dataset: the per-frame functional groups are walked
// once, so that a dataset of many unplaced frames costs a step per frame.
class StatedPlaces
{
public:
	explicit StatedPlaces(DcmDataset& dataset)
		: m_shared(firstItem(&dataset, DCM_SharedFunctionalGroupsSequence))
	{
		DcmSequenceOfItems* perFrame = nullptr;
		if (dataset.findAndGetSequence(DCM_PerFrameFunctionalGroupsSequence, perFrame).good() && perFrame)
		{
			// Per-frame items the read holds encoded stay so: each frame's is parsed on its own when asked for.
			auto* held = dynamic_cast<HeldSequence*>(perFrame);
			if (held && held->held())
				m_held = held;
			else
				for (DcmObject* item = perFrame->nextInContainer(nullptr); item;
					 item = perFrame->nextInContainer(item))
					m_perFrame.push_back(dynamic_cast<DcmItem*>(item));
		}
		OFString organisation;
		dataset.findAndGetOFString(DCM_DimensionOrganizationType, organisation);
		// Tiles laid out in full state their places on the slide by their order in the total pixel matrix.
		m_tiledFull = organisation == "TILED_FULL" && holdsValue(&dataset, DCM_TotalPixelMatrixColumns) &&
			holdsValue(&dataset, DCM_TotalPixelMatrixRows);
		// What the top level states is the same for every frame: each answer is looked up once here, not once per
		// frame (a look-up walks the dataset's elements).
		m_topPosition = holdsValue(&dataset, DCM_ImagePositionPatient);
		m_topOrientation = holdsValue(&dataset, DCM_ImageOrientationPatient);
		m_slideOrientation = holdsValue(&dataset, DCM_ImageOrientationSlide);
		m_patientOrientation = holdsValue(&dataset, DCM_PatientOrientation);
		m_patientPosition = holdsValue(&dataset, DCM_PatientPosition);
		m_positionerAngles =
			holdsValue(&dataset, DCM_PositionerPrimaryAngle) || holdsValue(&dataset, DCM_PositionerSecondaryAngle);
		m_sharedPosition = inGroup(m_shared, DCM_PlanePositionSequence, DCM_ImagePositionPatient);
		m_sharedOrientation = inGroup(m_shared, DCM_PlaneOrientationSequence, DCM_ImageOrientationPatient);
		m_sharedSlide = firstItem(m_shared, DCM_PlanePositionSlideSequence) != nullptr;
	}

	// Phrases of what the file states of the frame's place, and whether it states a position and an orientation in
	// the patient.
	struct Stated
	{
		bool position = false;
		bool orientation = false;
		std::vector<std::string> instead;
	};

	Stated of(int frameIndex) const
	{
		// Null past the end of the held items.
		std::unique_ptr<DcmItem> const parsed =
			m_held && frameIndex >= 0 ? m_held->parseItem(std::size_t(frameIndex)) : nullptr;
		DcmItem* const own = parsed ? parsed.get()
			: frameIndex >= 0 && std::size_t(frameIndex) < m_perFrame.size() ? m_perFrame[std::size_t(frameIndex)]
																			 : nullptr;
		Stated stated;
		stated.position = m_topPosition || m_sharedPosition ||
			inGroup(own, DCM_PlanePositionSequence, DCM_ImagePositionPatient);
		stated.orientation = m_topOrientation || m_sharedOrientation ||
			inGroup(own, DCM_PlaneOrientationSequence, DCM_ImageOrientationPatient);
		if (stated.orientation != stated.position)
			stated.instead.push_back(stated.orientation ? "Image Orientation (Patient)" : "Image Position (Patient)");
		if (m_tiledFull || m_sharedSlide || firstItem(own, DCM_PlanePositionSlideSequence))
			stated.instead.push_back(
				m_slideOrientation ? "a position and orientation on the slide" : "a position on the slide");
		if (m_patientOrientation)
			stated.instead.push_back("Patient Orientation");
		if (m_patientPosition)
			stated.instead.push_back("Patient Position");
		if (m_positionerAngles)
			stated.instead.push_back("the positioner's angles");
		return stated;
	}

private:
	DcmItem* m_shared = nullptr;
	HeldSequence const* m_held = nullptr; // per-frame items still held encoded
	std::vector<DcmItem*> m_perFrame; // or parsed already
	bool m_tiledFull = false;
	// What the top level and the shared groups state, for every frame.
	bool m_topPosition = false;
	bool m_topOrientation = false;
	bool m_slideOrientation = false;
	bool m_patientOrientation = false;
	bool m_patientPosition = false;
	bool m_positionerAngles = false;
	bool m_sharedPosition = false;
	bool m_sharedOrientation = false;
	bool m_sharedSlide = false;
};

// The record of an image without a pose: what its file lacks, and what the file states instead.
std::string unplacedText(StatedPlaces::Stated const& stated)
{
	if (!stated.position && !stated.orientation && stated.instead.empty())
		return "no position and orientation in the file";
	std::string lacks = stated.position && stated.orientation
		? "no usable Image Position and Orientation (Patient)"
		: stated.position ? "no Image Orientation (Patient)"
		: stated.orientation ? "no Image Position (Patient)"
							 : "no Image Position and Orientation (Patient)";
	lacks += " in the file";
	if (!stated.instead.empty())
		lacks += fmt::format(", only {}", fmt::join(stated.instead, " and "));
	return lacks;
}

} // namespace

void recordMadeUpGeometry(std::vector<std::vector<FrameDescriptor>> const& images, ErrorRecorder const& recorder)
{
	// Images without a place, by what their files lack, in order of first appearance.
	std::vector<std::pair<std::string, std::size_t>> unplaced;
	std::size_t unmeasured = 0;
	std::unordered_map<IOD*, std::unique_ptr<StatedPlaces>> places;
	for (auto const& image : images)
	{
		if (image.empty())
			continue;
		FrameDescriptor const& frame = image.front();
		unmeasured += frame.imageDescriptor.isMetric ? 0 : 1;
		if (frame.hasPose)
			continue;
		StatedPlaces::Stated stated;
		if (frame.iod)
		{
			std::unique_ptr<StatedPlaces>& read = places[frame.iod];
			if (!read)
				read = std::make_unique<StatedPlaces>(frame.iod->dataset());
			stated = read->of(frame.frameIndex);
		}
		std::string const text = unplacedText(stated);
		auto const known = std::find_if(
			unplaced.begin(), unplaced.end(), [&](auto const& entry) { return entry.first == text; });
		if (known == unplaced.end())
			unplaced.emplace_back(text, 1);
		else
			++known->second;
	}
	for (auto const& [text, count] : unplaced)
		recorder.registerError(Error::MissingAttribute, Error::MinorWarning,
			fmt::format("{}/{} images have {}: they are placed at the origin, unrotated", count, images.size(), text),
			TagProxy(DCM_ImagePositionPatient));
	if (unmeasured > 0)
		recorder.registerError(Error::MissingAttribute, Error::MinorWarning,
			fmt::format("{}/{} images have no pixel spacing in the file: a spacing of 1 is assumed", unmeasured,
				images.size()),
			TagProxy(DCM_PixelSpacing));
}

Volumes groupVolumes(std::vector<FrameDescriptor> const& frames, ErrorRecorder const* recorder)
{
	if (frames.empty())
		return {};

	// Frames are placed only by the positions and orientations their datasets state: a frame without them (none
	// written, or a value that is no finite number) has no place in a volume and is loaded alone, whatever its
	// dataset's spacing would lay out. A single frame is an image of its own in any case.
	std::vector<std::size_t> placed;
	std::vector<std::size_t> unplaced;
	for (std::size_t i = 0; i < frames.size(); ++i)
		(frames[i].hasPose && frames[i].pose.allFinite() ? placed : unplaced).push_back(i);
	if (frames.size() == 1 && placed.empty())
		std::swap(placed, unplaced);

	// Orientation stacks, in order of creation; each frame joins the first stack whose reference matches.
	std::vector<Eigen::Matrix3d> references;
	IndexVolumes orientations;
	for (std::size_t i : placed)
	{
		Eigen::Matrix3d const o = orientation(frames[i]);
		std::size_t s = 0;
		while (s < references.size() && !relativeEqual(references[s], o, kOrientationPrecisionSquared))
			++s;
		if (s == references.size())
		{
			references.push_back(o);
			orientations.emplace_back();
		}
		orientations[s].push_back(i);
	}
	// Records wait until it is known whether the frames form a 4D series, which explains its equal positions.
	ErrorRecorder held;
	recordFramesWithoutPosition(unplaced.size(), frames.size(), held);
	if (orientations.size() > 1)
	{
		std::size_t largest = 0;
		for (auto const& stack : orientations)
			largest = std::max(largest, stack.size());
		held.registerError(Error::UnsupportedFeature, Error::MinorWarning,
			fmt::format("{}/{} frames differ in orientation from most frames and are set apart in {} stacks",
				placed.size() - largest, frames.size(), orientations.size() - 1),
			TagProxy(DCM_ImageOrientationPatient));
	}

	// Frames of one orientation but another size or pixel spacing than most of them cannot share a volume with
	// those (a frame's pose is at its centre, which a change of pixel spacing moves across the plane): they are
	// set apart in stacks of their own, and the positions they leave empty are missing from the others.
	IndexVolumes stacks;
	for (auto& frameList : orientations)
	{
		IndexVolumes const bySize = setApart(
			frames, frameList,
			[&](std::size_t i) {
				return std::make_pair(frames[i].imageDescriptor.width, frames[i].imageDescriptor.height);
			},
			[&](FrameDescriptor const& common, std::size_t apart) {
				held.registerError(Error::UnsupportedFeature, Error::MinorWarning,
					fmt::format("{}/{} frames differ in size from {} x {} and are set apart", apart, frameList.size(),
						common.imageDescriptor.width, common.imageDescriptor.height),
					TagProxy(DCM_Rows));
			});
		for (auto const& sized : bySize)
		{
			std::map<std::size_t, std::size_t> const classOf = pixelSpacingClasses(frames, sized);
			IndexVolumes bySpacing = setApart(
				frames, sized, [&](std::size_t i) { return classOf.at(i); },
				[&](FrameDescriptor const& common, std::size_t apart) {
					held.registerError(Error::UnsupportedFeature, Error::MinorWarning,
						fmt::format("{}/{} frames differ in pixel spacing from {} x {} mm and are set apart", apart,
							sized.size(), streamText(common.imageDescriptor.spacing.x()),
							streamText(common.imageDescriptor.spacing.y())),
						TagProxy(DCM_PixelSpacing));
				});
			for (auto& stack : bySpacing)
				stacks.push_back(std::move(stack));
		}
	}

	IndexVolumes volumes;
	for (auto& stack : stacks)
	{
		if (stack.size() == 1)
			volumes.push_back(std::move(stack));
		else
			recordCuts(cutStack(frames, std::move(stack), volumes), held);
	}

	recordTwoFrameSplits(splitTwoFrameVolumes(volumes, frames), held);
	for (std::size_t i : unplaced)
		volumes.push_back({i});

	if (unplaced.empty() && stacks.size() == 1 && volumes.size() == frames.size())
	{
		IndexVolumes const timePoints = timePointsOf(frames);
		std::size_t const count = timePoints.size();
		if (count != 0)
		{
			// The repeated positions cut the stack of all frames at every step, which hides from it a shear or a
			// gap within the time points: each is judged as a stack of its own, and one that does not hold
			// together is split as any stack is.
			IndexVolumes cut;
			cut.reserve(count);
			StackCounters counters;
			for (auto const& timePoint : timePoints)
				counters += cutStack(frames, timePoint, cut);
			if (cut.size() == count)
			{
				logLine(Log::Level::Trace, "Dicom", "Reconstructed as 4D volume");
				if (recorder)
					recorder->registerError(Error::GeneralNotice, Error::MinorWarning,
						fmt::format("Every position holds {} frames: the series is loaded as {} volumes of {} frames",
							count, count, timePoints.front().size()),
						TagProxy(DCM_ImagePositionPatient));
				return framesOf(frames, cut);
			}
			std::size_t const pairs = splitTwoFrameVolumes(cut, frames);
			if (recorder)
			{
				recorder->registerError(Error::GeneralNotice, Error::MinorWarning,
					fmt::format("Every position holds {} frames: the {} time points are split where their slices break",
						count, count),
					TagProxy(DCM_ImagePositionPatient));
				recordCuts(counters, *recorder);
				recordTwoFrameSplits(pairs, *recorder);
			}
			return framesOf(frames, cut);
		}
	}
	if (recorder)
		for (Error const& error : held.heldBackErrors())
			recorder->registerError(error);
	return framesOf(frames, volumes);
}

Volumes group4DVolumes(std::vector<FrameDescriptor> const& frames)
{
	return framesOf(frames, timePointsOf(frames));
}

Volumes partitionFramesByTag(std::function<Element<int> const&(IOD*)> const& elementOf,
	std::vector<FrameDescriptor> const& frames, ErrorRecorder const* recorder)
{
	std::vector<int> values;
	values.reserve(frames.size());
	std::string name;
	for (std::size_t i = 0; i < frames.size(); ++i)
	{
		Element<int> const& element = elementOf(frames[i].iod);
		if (!element.isValid())
			return {frames};
		values.push_back(element.value());
		if (i == 0)
			name = element.tag().getTagName();
	}
	logLine(Log::Level::Debug, kChannel, "Partitioning by tag '" + name + "'");

	// Partitions in the order in which their values first appear; frames keep their list order inside.
	Volumes partitions;
	std::map<int, std::size_t> partitionOfValue;
	for (std::size_t i = 0; i < frames.size(); ++i)
	{
		auto const [it, added] = partitionOfValue.emplace(values[i], partitions.size());
		if (added)
			partitions.emplace_back();
		partitions[it->second].push_back(frames[i]);
	}

	if (partitions.size() == frames.size())
	{
		logLine(Log::Level::Debug, kChannel,
			"Partition by tag '" + name + "' resulted in one partition by frame and will be ignored.");
		return {frames};
	}
	if (recorder && partitions.size() > 1)
		recorder->registerError(Error::GeneralNotice, Error::MinorWarning,
			fmt::format("The frames are split into {} parts by {}", partitions.size(), name),
			TagProxy(elementOf(frames.front().iod).tag()));
	return partitions;
}

double computeSliceSpacing(std::vector<FrameDescriptor> const& frames)
{
	if (frames.empty())
		return 1.0;
	IOD* const firstIod = frames.front().iod;
	if (frames.size() == 1)
	{
		// Only what the dataset states can tell: Spacing Between Slices, else Slice Thickness (searched into the
		// functional groups of enhanced objects). An image without a plane has no slice distance to tell.
		if (!firstIod || !frames.front().hasPose)
			return 1.0;
		for (DcmTagKey const& tag : {DCM_SpacingBetweenSlices, DCM_SliceThickness})
		{
			double const value =
				std::abs(Element<double>(firstIod->dataset(), DcmTag(tag), ElementBase::Optional, true).value(0.0));
			if (value > 0.0 && std::isfinite(value))
				return value;
		}
		return 1.0;
	}
	double sum = 0.0;
	for (std::size_t i = 1; i < frames.size(); ++i)
		sum += (position(frames[i]) - position(frames[i - 1])).norm();
	double const mean = sum / static_cast<double>(frames.size() - 1);

	auto spacingOf = [](FrameDescriptor const& frame) { return frame.iod ? frame.iod->spacingBetweenSlices() : 0.0; };
	double const first = spacingOf(frames.front());
	if (first == 0.0)
		return mean;
	for (auto const& frame : frames)
		if (!(spacingOf(frame) == first))
			return mean;
	// The positions tell the spacing up to the rounding of the first and the last, spread over the steps between
	// them. A stated spacing within that is the finer statement of the same distance; one beyond it is not what
	// the frames show.
	auto const halfUnit = [](FrameDescriptor const& frame) {
		if (frame.positionUnit.minCoeff() >= 0.0)
			return 0.5 * frame.positionUnit.maxCoeff();
		return frame.iod ? 0.5 * decimalPrecision(frame.iod->positionDigits()) : 0.0;
	};
	double const rounding =
		std::sqrt(3.0) * (halfUnit(frames.front()) + halfUnit(frames.back())) / static_cast<double>(frames.size() - 1);
	if (std::abs(first - mean) <= rounding + 1e-9 * mean)
	{
		if (Log::isAccepted(Log::Level::Debug, kChannel))
			Log::log(Log::Level::Debug, kChannel,
				"Using SpacingBetweenSlices (" + streamText(first) + ") instead of average spacing (" +
					streamText(mean) + ")");
		return first;
	}
	return mean;
}

SliceGrid placeOnGrid(std::vector<FrameDescriptor> const& frames, double preferredSpacing)
{
	SliceGrid grid;
	if (frames.empty())
	{
		grid.refusal = "There are no frames to place";
		return grid;
	}
	FrameDescriptor const& first = frames.front();
	for (FrameDescriptor const& frame : frames)
	{
		if (!frame.hasPose)
		{
			grid.refusal = "A frame has no position and orientation";
			return grid;
		}
		if (!relativeEqual(orientation(frame), orientation(first), kOrientationPrecisionSquared))
		{
			grid.refusal = "Frames with different orientation are not supported";
			return grid;
		}
		if (frame.imageDescriptor.width != first.imageDescriptor.width ||
			frame.imageDescriptor.height != first.imageDescriptor.height)
		{
			grid.refusal = "Frames differ in size";
			return grid;
		}
	}

	// The stack as the image road sees it: the same positions, each as precise as its own last written place.
	std::vector<std::size_t> order(frames.size());
	for (std::size_t i = 0; i < order.size(); ++i)
		order[i] = i;
	SortedStack const stack = sortedStack(frames, std::move(order));
	std::size_t const n = stack.frames.size();
	double const precision = positionPrecision(stack);
	// A frame lies on a slice when it is no farther from it than its position's rounding can explain, or than a
	// two-hundredth of a pixel for exact positions: any farther and its voxels would move.
	Eigen::Vector3d const& pixel = first.imageDescriptor.spacing;
	double const pixelFloor = 0.005 * (pixel.x() + pixel.y());
	double const threshold = std::max(pixelFloor, precision) + kThresholdAddend;
	double const tangent = std::tan(maxAllowedGantryTilt() * kPi / 180.0);
	double const slack = roundingSlack(precision);
	Eigen::Vector3d const& n3 = stack.normal;

	// Every frame on the line along the normal through the lowest one, as a volume's slices must be.
	Eigen::Vector3d const lowest = stack.positions.front();
	for (Eigen::Vector3d const& p : stack.positions)
	{
		if (!p.allFinite())
		{
			grid.refusal = "A frame position is not a finite number";
			return grid;
		}
		if (tiltedBeyond(p - lowest, n3, tangent, slack))
		{
			grid.refusal = fmt::format("Frames leave the line along the slice normal by {} deg (allowed {})",
				angleToNormal(p - lowest, n3), maxAllowedGantryTilt());
			return grid;
		}
	}

	// Distances along the normal from the lowest frame, in slice order, and the smallest step between distinct
	// ones, with where it lies.
	std::vector<double> along(n);
	for (std::size_t k = 0; k < n; ++k)
		along[k] = n3.dot(stack.positions[k] - lowest);
	double const top = along.back();
	double smallestStep = std::numeric_limits<double>::infinity();
	std::size_t smallestAt = 0;
	for (std::size_t k = 1, previous = 0; k < n; ++k)
		if (along[k] - along[previous] > threshold)
		{
			if (along[k] - along[previous] < smallestStep)
			{
				smallestStep = along[k] - along[previous];
				smallestAt = previous;
			}
			previous = k;
		}

	// The slice of every frame (in slice order) on a grid near `candidate`, which may be off by up to `drift`: the
	// slices and the spacing and origin (along the normal, from the lowest frame) that fit them best; none when a
	// frame lies farther than the threshold from every slice of it. Rounded positions make steps a little off
	// (0.62 and 0.63 for 0.625 mm written with two decimals), which adds up over hundreds of slices: a slice is
	// counted only from a neighbour, and only when one count of slices between them agrees with every spacing
	// still possible. The frames placed so far narrow the possible spacings as they spread, so every slice is
	// counted once, and surely.
	struct Placement
	{
		std::vector<double> slices;
		double origin = 0.0;
		double spacing = 0.0;
	};
	auto const place = [&](double candidate, double drift, double tolerance) -> std::optional<Placement> {
		Placement result;
		result.slices.resize(n);
		result.spacing = candidate;
		// Frames that lie on the grid through the lowest frame as it is take their slices from it.
		bool exact = true;
		for (std::size_t k = 0; k < n && exact; ++k)
		{
			double const slice = std::round(along[k] / candidate);
			exact = std::abs(along[k] - slice * candidate) <= tolerance;
			result.slices[k] = slice;
		}
		if (exact)
			return result;
		if (!(drift > 0.0))
			return std::nullopt;

		// Outwards from the smallest step, to the nearer neighbour first. A distance between two frames is the
		// slices between them times the spacing, up to the threshold.
		std::size_t lo = smallestAt;
		std::size_t hi = smallestAt;
		result.slices[smallestAt] = 0.0;
		double low = candidate - drift;
		double high = candidate + drift;
		auto const count = [&](std::size_t from, std::size_t to) {
			double const distance = std::abs(along[to] - along[from]);
			double const fewest = std::ceil((distance - threshold) / high);
			if (!(fewest == std::floor((distance + threshold) / low)))
				return false;
			result.slices[to] = result.slices[from] + (to < from ? -fewest : fewest);
			return true;
		};
		while (lo > 0 || hi + 1 < n)
		{
			bool const down = hi + 1 == n || (lo > 0 && along[lo] - along[lo - 1] <= along[hi + 1] - along[hi]);
			if (!(down ? count(lo, lo - 1) : count(hi, hi + 1)))
				return std::nullopt;
			down ? --lo : ++hi;
			if (double const between = result.slices[hi] - result.slices[lo]; between > 0.0)
			{
				double const distance = along[hi] - along[lo];
				low = std::max(low, (distance - threshold) / between);
				high = std::min(high, (distance + threshold) / between);
				if (!(low <= high))
					return std::nullopt;
			}
		}

		// The spacing and origin that fit the frames best once each has its slice.
		double sk = 0.0, sd = 0.0, skk = 0.0, skd = 0.0;
		for (std::size_t k = 0; k < n; ++k)
		{
			sk += result.slices[k];
			sd += along[k];
			skk += result.slices[k] * result.slices[k];
			skd += result.slices[k] * along[k];
		}
		double const frames = static_cast<double>(n);
		double const denominator = frames * skk - sk * sk;
		if (!(std::abs(denominator) > 0.0))
			return std::nullopt;
		result.spacing = (frames * skd - sk * sd) / denominator;
		result.origin = (sd - result.spacing * sk) / frames;
		if (!(std::abs(result.spacing - candidate) <= drift) || !std::isfinite(result.origin))
			return std::nullopt;
		for (std::size_t k = 0; k < n; ++k)
			if (!(std::abs(along[k] - result.origin - result.slices[k] * result.spacing) <= threshold))
				return std::nullopt;
		return result;
	};

	std::optional<Placement> placement;
	if (!(top > threshold))
	{
		// All frames at one position: one slice.
		placement = Placement{std::vector<double>(n, 0.0), 0.0, preferredSpacing > threshold ? preferredSpacing : 1.0};
	}
	else
	{
		// Frames left out on both sides of every frame make the smallest step a multiple of the spacing: its
		// whole fractions down to an eighth are tried in turn, the coarsest first. The stated spacing and the
		// smallest step may drift as far as rounding can put a step between two positions. A fraction, which no
		// step between two frames shows, is taken as it is, and only where the frames lie on it within the
		// rounding of one position: a finer grid free to drift, or as loose as the rounding of two positions,
		// would hold a few frames almost anywhere.
		double const close = std::max(pixelFloor, 0.5 * precision) + kThresholdAddend;
		struct Candidate
		{
			double spacing;
			double drift;
			double tolerance;
		};
		std::vector<Candidate> candidates{{preferredSpacing, threshold, threshold}};
		for (int part = 1; part <= 8; ++part)
			candidates.push_back({smallestStep / part, part == 1 ? threshold : 0.0, part == 1 ? threshold : close});
		for (Candidate const& candidate : candidates)
		{
			// A grid finer than a few thresholds would hold any position.
			if (!(candidate.spacing > 4.0 * threshold) || !std::isfinite(candidate.spacing) ||
				!(top / candidate.spacing < 1e12))
				continue;
			placement = place(candidate.spacing, candidate.drift, candidate.tolerance);
			if (placement)
				break;
		}
	}
	if (!placement)
	{
		grid.refusal = preferredSpacing > 0.0
			? fmt::format("Frame positions lie on no common grid of slices (neither {} mm nor {} mm)", preferredSpacing,
				  smallestStep)
			: fmt::format("Frame positions lie on no common grid of slices ({} mm)", smallestStep);
		return grid;
	}

	// The grid starts at the slice of the lowest frame.
	double const base = *std::min_element(placement->slices.begin(), placement->slices.end());
	double const origin = placement->origin + base * placement->spacing;
	grid.spacing = placement->spacing;
	grid.span = *std::max_element(placement->slices.begin(), placement->slices.end()) - base + 1.0;
	if (grid.span <= double(std::numeric_limits<int>::max()))
	{
		grid.sliceOfFrame.resize(frames.size());
		for (std::size_t k = 0; k < n; ++k)
			grid.sliceOfFrame[stack.frames[k]] = static_cast<int>(placement->slices[k] - base);
	}
	grid.pose = first.pose;
	grid.pose.block<3, 1>(0, 3) = lowest + n3 * (origin + 0.5 * (grid.span - 1.0) * grid.spacing);
	return grid;
}

} // namespace VolumeReconstruction
} // namespace Vexaluma::Dicom
