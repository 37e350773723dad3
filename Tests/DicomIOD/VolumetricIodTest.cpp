// The volumetric IOD on synthetic datasets: frames spread along the normal, MR echo and CT acquisition
// partitions, a Modality LUT burnt into a volume, and slice geometry written back.
#include "IodTestDriver.h"
#include "SyntheticSeries.h"

#include <VexalumaFramework/Data/Image.h>
#include <VexalumaFramework/Data/SharedImage.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <gtest/gtest.h>

#include <sstream>

namespace Vexaluma::Dicom::Test {
namespace {

char const* const kMrImageStorage = "1.2.840.10008.5.1.4.1.1.4";
char const* const kCtImageStorage = "1.2.840.10008.5.1.4.1.1.2";

using Attributes = std::vector<std::pair<DcmTagKey, char const*>>;

/// An axial 2x2 16-bit dataset at (1, 2, z) with `frames` frames of pixel data.
std::unique_ptr<DcmFileFormat> axialDataset(char const* sopClass, int frames, double z, Attributes const& attributes)
{
	auto file = std::make_unique<DcmFileFormat>();
	DcmDataset& ds = *file->getDataset();
	ds.putAndInsertString(DCM_SOPClassUID, sopClass);
	// The modality follows the SOP class: only the CT UID yields "CT", and every other class is
	// labelled "MR".
	ds.putAndInsertString(DCM_Modality, std::string(sopClass) == kCtImageStorage ? "CT" : "MR");
	ds.putAndInsertUint16(DCM_Rows, 2);
	ds.putAndInsertUint16(DCM_Columns, 2);
	ds.putAndInsertUint16(DCM_SamplesPerPixel, 1);
	ds.putAndInsertUint16(DCM_BitsAllocated, 16);
	ds.putAndInsertUint16(DCM_BitsStored, 16);
	ds.putAndInsertUint16(DCM_HighBit, 15);
	ds.putAndInsertUint16(DCM_PixelRepresentation, 0);
	ds.putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
	ds.putAndInsertString(DCM_PixelSpacing, "1\\1");
	// The spacing is one millimetre and the row and column directions are +x and +y, so the slice
	// normal is +z and each frame offset shows up directly in the z coordinate of a pose.
	ds.putAndInsertString(DCM_ImageOrientationPatient, "1\\0\\0\\0\\1\\0");
	std::ostringstream position;
	// The position is streamed rather than formatted with a fixed precision, so a fractional z
	// such as 0.5 keeps its value; x is fixed at 1 and y at 2.
	position << "1\\2\\" << z;
	ds.putAndInsertString(DCM_ImagePositionPatient, position.str().c_str());
	// The caller's attributes are inserted after the defaults and replace them, which is how the
	// size test turns one slice into a 4 x 4 at another position.
	for (auto const& [tag, value] : attributes)
		ds.putAndInsertString(tag, value);
	// Four samples per frame match the default 2 x 2 grid. Taking the index mod 4 restarts at 0,
	// 1, 2, 3 on every frame, so the 4 x 4 override passes frames = 4 to get its 16 samples.
	std::vector<Uint16> pixels(static_cast<std::size_t>(frames) * 4);
	for (std::size_t i = 0; i < pixels.size(); ++i)
		pixels[i] = static_cast<Uint16>(i % 4);
	ds.putAndInsertUint16Array(DCM_PixelData, pixels.data(), static_cast<unsigned long>(pixels.size()));
	return file;
}

TEST(VolumetricIod, SpreadsTheFramesOfOneDatasetAlongTheNormal)
{
	// Each case gives the expected offset of every frame from frame 0 along the normal. It also
	// names the one spacing record it expects: code 11 or code 1.
	struct Case
	{
		char const* name;
		int frames;
		Attributes attributes;
		std::vector<double> offsets; // mm along the normal, from frame 0
		int recordCode; // -1: no spacing record
	};
	// A Slice Vector counts from frame 0's slice. With "1\3\2" and spacing 2, the offsets are
	// (1-1)*2, (3-1)*2 and (2-1)*2, giving 0, 4, 2. With "3\1\2" they are -4 and -2. A vector of
	// the wrong length falls back to even steps. A short Angular View Vector is expected to leave
	// the third frame at 4.
	std::vector<Case> const cases = {
		{"spacing between slices", 10, {{DCM_SpacingBetweenSlices, "2.5"}},
			{0, 2.5, 5, 7.5, 10, 12.5, 15, 17.5, 20, 22.5}, -1},
		{"slice vector", 3, {{DCM_SpacingBetweenSlices, "2"}, {DCM_SliceVector, "1\\3\\2"}}, {0, 4, 2}, -1},
		{"slice vector counts from frame 0's slice", 3, {{DCM_SpacingBetweenSlices, "2"}, {DCM_SliceVector, "3\\1\\2"}},
			{0, -4, -2}, -1},
		{"slice vector of the wrong length", 3, {{DCM_SpacingBetweenSlices, "2"}, {DCM_SliceVector, "1\\3"}}, {0, 2, 4},
			-1},
		{"angular view vector", 3, {{DCM_SpacingBetweenSlices, "2"}, {DCM_AngularViewVector, "1\\3\\2"}}, {0, 4, 2},
			-1},
		{"short angular view vector", 3, {{DCM_SpacingBetweenSlices, "2"}, {DCM_AngularViewVector, "1\\3"}}, {0, 4, 4},
			-1},
		{"slice thickness only", 3, {{DCM_SliceThickness, "1.5"}}, {0, 1.5, 3}, 11},
		{"no spacing", 3, {}, {0, 0, 0}, 1},
		{"one frame", 1, {}, {0}, -1},
	};
	for (auto const& c : cases)
	{
		SCOPED_TRACE(c.name);
		Attributes attributes = c.attributes;
		// The string is declared outside the if because the attribute list keeps only its c_str
		// pointer. That pointer must stay valid until axialDataset copies it.
		std::string const frames = std::to_string(c.frames);
		// Number of Frames is added only for multi-frame cases, so the one-frame case carries no
		// such attribute.
		if (c.frames > 1)
			attributes.emplace_back(DCM_NumberOfFrames, frames.c_str());
		auto file = axialDataset(kMrImageStorage, c.frames, 3.0, attributes);
		VolumetricImageIOD iod(*file->getDataset(), kMrImageStorage);
		ErrorLog log;
		iod.registerErrorHandler(log.handler());
		std::vector<FrameDescriptor> const descriptors = iod.loadFrames();
		ASSERT_EQ(descriptors.size(), c.offsets.size()) << log.describe();
		// The dataset position (1, 2, 3) is the centre of the first pixel. Half of (2 - 1) pixels
		// at 1 mm moves x and y by 0.5, so the pose translation is the grid centre.
		Eigen::Vector3d const origin(1.5, 2.5, 3.0); // the centre of the 2x2 pixel grid
		for (std::size_t i = 0; i < descriptors.size(); ++i)
		{
			EXPECT_TRUE(descriptors[i].hasPose);
			Eigen::Matrix3d const rotation = descriptors[i].pose.block<3, 3>(0, 0);
			Eigen::Vector3d const position = descriptors[i].pose.block<3, 1>(0, 3);
			EXPECT_TRUE(rotation.isIdentity(1e-12));
			EXPECT_TRUE(position.isApprox(origin + Eigen::Vector3d(0, 0, c.offsets[i]), 1e-12))
				<< "frame " << i << ": " << position.transpose();
		}
		// Both records are looked up in every case, so a case that expects neither still proves
		// that both counts are zero.
		std::vector<Error> const spacing11 = log.find(11, "Spacing in z-direction might be incorrect.");
		std::vector<Error> const spacing1 = log.find(1, "cannot be loaded as a volume.");
		EXPECT_EQ(spacing11.size(), c.recordCode == 11 ? 1u : 0u) << log.describe();
		EXPECT_EQ(spacing1.size(), c.recordCode == 1 ? 1u : 0u) << log.describe();
		// The check on empty keeps front() from being read when the count expectation above has
		// already failed.
		if (c.recordCode == 11 && !spacing11.empty())
		{
			EXPECT_EQ(spacing11.front().tag, TagProxy(DCM_SliceThickness));
			EXPECT_EQ(static_cast<int>(spacing11.front().type), 0);
		}
		if (c.recordCode == 1 && !spacing1.empty())
		{
			EXPECT_EQ(spacing1.front().tag, TagProxy(DCM_SpacingBetweenSlices));
			EXPECT_EQ(static_cast<int>(spacing1.front().type), 1);
		}
	}
}

// The optional log pointer refers to the loader's own log. It is valid only while the loader
// lives, and it is read after grouping so it holds the grouping's records.
std::vector<std::vector<double>> groupedZ(TestLoader& loader, ErrorLog const** log = nullptr)
{
	FrameGroups const groups = loader.sortAndGroupSeries();
	if (log)
		*log = &loader.log();
	return SyntheticSeries::zOf(groups);
}

TEST(VolumetricIod, MrVolumesPerEchoInOrderOfFirstAppearance)
{
	// Echo 2 lies at 0, 1, 2 and echo 1 halfway between; Instance Numbers put an echo-2 frame first.
	TestLoader loader(iodFactory<VolumetricImageIOD>());
	// Echo 2 goes at z = i with Instance Number 2i+1, and echo 1 at z = i+0.5 with Instance Number
	// 2i+2. Instance 1 is echo 2, so echo 2's volume is expected first.
	for (int i = 0; i < 3; ++i)
	{
		std::string const first = std::to_string(2 * i + 1), second = std::to_string(2 * i + 2);
		loader.addDataset(
			axialDataset(kMrImageStorage, 1, i, {{DCM_EchoNumbers, "2"}, {DCM_InstanceNumber, first.c_str()}}),
			"echo 2");
		loader.addDataset(
			axialDataset(kMrImageStorage, 1, i + 0.5, {{DCM_EchoNumbers, "1"}, {DCM_InstanceNumber, second.c_str()}}),
			"echo 1");
	}
	EXPECT_EQ(groupedZ(loader), (std::vector<std::vector<double>>{{0, 1, 2}, {0.5, 1.5, 2.5}}));
}

TEST(VolumetricIod, CtRegroupsMixedVolumesByAcquisitionNumber)
{
	// Positions 0, 1, 2, 3, 3, 20 group into [0, 1, 2] and three one-frame volumes, with a zero step on record.
	// Acquisition Number regroups them only where its parts make fewer images, and says so.
	struct Case
	{
		char const* name;
		std::vector<char const*> acquisitions;
		std::vector<std::vector<double>> expected;
		bool zeroStepRecorded;
		bool partitioned;
	};
	// With two acquisitions, the parts are {0, 1, 2, 3} and {3, 20}, which make three images
	// instead of four. The partition is taken and reported, and no zero step remains.
	std::vector<Case> const cases = {
		{"one shared number", {"1", "1", "1", "1", "1", "1"}, {{0, 1, 2}, {3}, {3}, {20}}, true, false},
		{"number missing on a frame", {"1", "1", "1", "1", nullptr, "2"}, {{0, 1, 2}, {3}, {3}, {20}}, true, false},
		{"two acquisitions", {"1", "1", "1", "1", "2", "2"}, {{0, 1, 2, 3}, {3}, {20}}, false, true},
		// Its parts would make six single frames of the four images the positions make.
		{"second acquisition in between", {"1", "1", "2", "1", "1", "1"}, {{0, 1, 2}, {3}, {3}, {20}}, true, false},
	};
	std::vector<double> const zs = {0, 1, 2, 3, 3, 20};
	std::string const partition = "The frames are split into 2 parts by AcquisitionNumber";
	for (auto const& c : cases)
	{
		SCOPED_TRACE(c.name);
		TestLoader loader(iodFactory<VolumetricImageIOD>());
		for (std::size_t i = 0; i < zs.size(); ++i)
		{
			Attributes attributes = {{DCM_RescaleIntercept, "0"}, {DCM_RescaleSlope, "1"}};
			// A null entry leaves Acquisition Number out of that dataset altogether.
			if (c.acquisitions[i])
				attributes.emplace_back(DCM_AcquisitionNumber, c.acquisitions[i]);
			loader.addDataset(axialDataset(kCtImageStorage, 1, zs[i], attributes), "slice");
		}
		ErrorLog const* log = nullptr;
		EXPECT_EQ(groupedZ(loader, &log), c.expected);
		// Six positions make five steps, and the one between the two 3s is zero, hence "1/5".
		EXPECT_EQ(log->find(0, "Zero or equal spacing on 1/5 frames").size(), c.zeroStepRecorded ? 1u : 0u)
			<< log->describe();
		EXPECT_EQ(log->find(0, partition).size(), c.partitioned ? 1u : 0u) << log->describe();
	}

	// Only multi-frame volumes: returned as grouped, the grouping's records reach the IOD, no partition.
	TestLoader loader(iodFactory<VolumetricImageIOD>());
	// The step from 2 to 4 is twice the others. The grouping splits there, records one missing
	// frame, and passes that record on to the IOD's log.
	for (double z : {0, 1, 2, 4, 5, 6})
		loader.addDataset(axialDataset(kCtImageStorage, 1, z,
							  {{DCM_RescaleIntercept, "0"}, {DCM_RescaleSlope, "1"}, {DCM_AcquisitionNumber, "1"}}),
			"slice");
	ErrorLog const* log = nullptr;
	EXPECT_EQ(groupedZ(loader, &log), (std::vector<std::vector<double>>{{0, 1, 2}, {4, 5, 6}}));
	EXPECT_EQ(log->find(3, "1 frames are missing from volume").size(), 1u) << log->describe();
	// Every slice shares acquisition 1, so no record about Acquisition Number may appear.
	EXPECT_TRUE(log->find(0, "AcquisitionNumber").empty()) << log->describe();
}

TEST(VolumetricIod, FramesOfAnotherIodClassAreRefusedNotMisread)
{
	// The echo number is read from every frame's own IOD: a frame of another class has none to offer.
	auto volumetricFile = axialDataset(kMrImageStorage, 1, 0, {{DCM_EchoNumbers, "1"}});
	auto planeFile = axialDataset(kMrImageStorage, 1, 1, {{DCM_EchoNumbers, "1"}});
	VolumetricImageIOD volumetric(*volumetricFile->getDataset(), kMrImageStorage);
	// The same MR content is read by a plain multi-frame IOD. Its frames appended to the
	// volumetric ones give the grouping a frame it cannot read an echo number from, and a
	// value_error is expected.
	MultiFrameImageIOD plane(*planeFile->getDataset(), kMrImageStorage);
	std::vector<FrameDescriptor> frames = volumetric.loadFrames();
	std::vector<FrameDescriptor> const others = plane.loadFrames();
	frames.insert(frames.end(), others.begin(), others.end());
	EXPECT_THROW(volumetric.sortAndGroupFrames(frames), value_error);
}

TEST(VolumetricIod, ModalityLutIsBurntIntoEachSliceOnce)
{
	TestLoader loader(iodFactory<VolumetricImageIOD>());
	for (int z = 0; z < 3; ++z)
	{
		auto file = axialDataset(kMrImageStorage, 1, z, {{DCM_SpacingBetweenSlices, "1"}});
		DcmItem* item = nullptr;
		// Index -2 asks DCMTK to append a new item to the Modality LUT Sequence and return it in
		// item.
		ASSERT_TRUE(file->getDataset()->findOrCreateSequenceItem(DCM_ModalityLUTSequence, item, -2).good());
		// The descriptor declares 4 entries, a first mapped value of 0, and 16-bit data. Stored
		// values 0, 1, 2 and 3 therefore map to 100, 200, 300 and 400.
		Uint16 const descriptor[] = {4, 0, 16};
		Uint16 const data[] = {100, 200, 300, 400};
		item->putAndInsertUint16Array(DCM_LUTDescriptor, descriptor, 3);
		item->putAndInsertUint16Array(DCM_LUTData, data, 4);
		loader.addDataset(std::move(file), "slice");
	}
	auto set = loader.load();
	ASSERT_EQ(set->size(), 1) << loader.log().describe();
	auto const* image = static_cast<TypedImage<unsigned short> const*>(set->mem(0));
	ASSERT_EQ(image->slices(), 3);
	for (std::size_t i = 0; i < image->numElements(); ++i)
		EXPECT_EQ(image->value(i), 100 * (i % 4 + 1)) << "sample " << i;
}

TEST(VolumetricIod, ASliceOfAnotherSizeLoadsAsAnImageOfItsOwn)
{
	// Seven 2 x 2 slices, the middle one 4 x 4 about the same centre: it never joins a volume of the others, whose
	// pixels it could not fill, and its position is missing from theirs.
	TestLoader loader(iodFactory<VolumetricImageIOD>());
	for (int z = 0; z < 7; ++z)
	{
		// The odd slice starts at (0, 1). With 1 mm pixels its centre is (0 + 1.5, 1 + 1.5) =
		// (1.5, 2.5), the same as the centre of a 2 x 2 slice at (1, 2).
		Attributes const odd = {{DCM_Rows, "4"}, {DCM_Columns, "4"}, {DCM_ImagePositionPatient, "0\\1\\3"}};
		loader.addDataset(axialDataset(kMrImageStorage, z == 3 ? 4 : 1, z, z == 3 ? odd : Attributes{}), "slice");
	}
	auto set = loader.load();
	ASSERT_TRUE(set) << loader.log().describe();
	ASSERT_EQ(set->size(), 3) << loader.log().describe();
	std::vector<std::pair<int, int>> sizes;
	for (int i = 0; i < set->size(); ++i)
		sizes.emplace_back(set->mem(i)->descriptor().width, set->mem(i)->descriptor().slices);
	// The six 2 x 2 slices at z = 0, 1, 2 and 4, 5, 6 form two volumes of 3 slices each, and the 4
	// x 4 slice follows as a single slice.
	EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>{{2, 3}, {2, 3}, {4, 1}}));
	EXPECT_EQ(loader.log().find(3, "1/7 frames differ in size from 2 x 2 and are set apart").size(), 1u)
		<< loader.log().describe();
	EXPECT_EQ(loader.log().find(3, "1 frames are missing from volume").size(), 1u) << loader.log().describe();
	EXPECT_TRUE(loader.log().find(3, "Angle tilt").empty()) << loader.log().describe();
	// Setting the slice apart and splitting the volumes must produce records of lesser types,
	// never a Failure.
	for (Error const& error : loader.log().errors)
		EXPECT_NE(error.type, Error::Failure) << error.message;
}

TEST(VolumetricIod, SavesThePositionOfEachSliceFromTheInvertedMatrix)
{
	// A 5x4x10 volume turned 90 degrees about z, spacing 0.5 x 2 x 3, centred at (10, 20, 30).
	Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
	// A 90 degree turn about z makes the row direction (0, 1, 0), the column direction (-1, 0, 0)
	// and the normal (0, 0, 1).
	pose.block<3, 3>(0, 0) = Eigen::AngleAxisd(0.5 * 3.141592653589793, Eigen::Vector3d::UnitZ()).toRotationMatrix();
	pose.block<3, 1>(0, 3) = Eigen::Vector3d(10, 20, 30);
	auto image = TypedImage<short>::zeros(5, 4, 10, 1);
	image->setSpacing(Eigen::Vector3d(0.5, 2.0, 3.0), true);
	SharedImageSet set;
	set.add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(image))));
	// The matrix is stored inverted at the next line, and this relies on the set using convention
	// 0.
	ASSERT_EQ(set.matrixConvention(), 0);
	set.setMatrix(0, pose.inverse());

	DcmFileFormat file;
	VolumetricImageIOD writer(*file.getDataset(), kCtImageStorage);
	ErrorLog log;
	writer.registerErrorHandler(log.handler());
	// The last argument picks slice 4, which the expected position below assumes.
	writer.save(set, 0, 4);
	EXPECT_TRUE(log.errors.empty()) << log.describe();

	// First pixel of slice 4: centre - row * (5-1)/2 * 0.5 - column * (4-1)/2 * 2 + normal * (4 - 4.5) * 3.
	Eigen::Vector3d const row = pose.block<3, 1>(0, 0), column = pose.block<3, 1>(0, 1),
						  normal = pose.block<3, 1>(0, 2);
	// (10, 20, 30) - (0, 1, 0) * 1 - (-1, 0, 0) * 3 - (0, 0, 1) * 1.5 gives (13, 19, 28.5).
	Eigen::Vector3d const expected = Eigen::Vector3d(10, 20, 30) - row * 1.0 - column * 3.0 - normal * 1.5;
	for (int i = 0; i < 3; ++i)
	{
		Float64 value = 0;
		ASSERT_TRUE(file.getDataset()->findAndGetFloat64(DCM_ImagePositionPatient, value, i).good());
		EXPECT_NEAR(value, expected[i], 1e-9) << i;
	}
	Float64 orientation = 0;
	file.getDataset()->findAndGetFloat64(DCM_ImageOrientationPatient, orientation, 1);
	EXPECT_NEAR(orientation, 1.0, 1e-12); // the row direction is +y

	SharedImageSet empty;
	DcmFileFormat other;
	VolumetricImageIOD failing(*other.getDataset(), kCtImageStorage);
	ErrorLog failures;
	failing.registerErrorHandler(failures.handler());
	// Saving from an empty set must produce the retrieval message once under code 99 and once
	// under code 9.
	failing.save(empty, 0, 0);
	EXPECT_EQ(failures.find(99, "Failed to retrieve MemImage").size(), 1u) << failures.describe();
	EXPECT_EQ(failures.find(9, "Failed to retrieve MemImage").size(), 1u) << failures.describe();
}

} // namespace
} // namespace Vexaluma::Dicom::Test
