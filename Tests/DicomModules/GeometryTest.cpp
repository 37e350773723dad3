// Image plane poses, the modality LUT module and pixel spacing.
#include "ModuleTestSupport.h"

#include "Common/TestData.h"
#include "Common/WordElements.h"

#include <VexalumaFramework/Components/RealWorldMappingDataComponent.h>
#include <VexalumaFramework/Data/SharedImageSet.h>

#include <dcmtk/dcmdata/dcdeftag.h>

#include <gtest/gtest.h>

#include <sstream>

namespace Vexaluma::Dicom::Test {
namespace {

using Vexaluma::Test::putWords;
using Vexaluma::Test::pydicomFile;
using Vexaluma::Test::runPython;

// Splits whitespace-separated text into doubles and stops at the first token that does not parse,
// so empty text gives an empty vector.
std::vector<double> numbers(std::string const& text)
{
	std::vector<double> out;
	std::istringstream in(text);
	for (double v; in >> v;)
		out.push_back(v);
	return out;
}

// Writes both attributes as backslash-separated strings and replaces any earlier values, so one
// helper serves both top-level datasets and detector sequence items.
void putGeometry(DcmItem& item, char const* position, char const* orientation)
{
	item.putAndInsertString(DCM_ImagePositionPatient, position);
	item.putAndInsertString(DCM_ImageOrientationPatient, orientation);
}

TEST(ImagePlaneModule, PoseOfCtSmallAndBack)
{
	// Expected: Image Position plus half the pixel extents along the row and column directions.
	int rc = -1;
	// The script prints twelve numbers in order: the expected centre (3), the stored Image
	// Position (3) and the Image Orientation (6). PixelSpacing[1] scales the row direction because
	// it is the column spacing.
	std::string const out = runPython(R"PY(
import sys, numpy as np, pydicom
ds = pydicom.dcmread(sys.argv[1])
o = np.array(ds.ImageOrientationPatient, float); p = np.array(ds.ImagePositionPatient, float)
row, col = o[:3], o[3:]
t = p + row * (ds.Columns - 1) * float(ds.PixelSpacing[1]) / 2 + col * (ds.Rows - 1) * float(ds.PixelSpacing[0]) / 2
print(*t, *p, *o)
)PY",
		{pydicomFile("CT_small.dcm")}, &rc);
	// A non-zero exit code means Python or pydicom failed, and the printed output is shown to
	// explain why.
	ASSERT_EQ(rc, 0) << out;
	std::vector<double> const expected = numbers(out);
	ASSERT_EQ(expected.size(), 12u);

	FrameLoader ct(pydicomFile("CT_small.dcm"));
	ImagePlane plane(ct.m_list, Module::Type(0), false);
	ImageDescriptor d = ct.m_pixel.loadDescriptor();
	// Spacing must be loaded into the descriptor before the pose is computed, because the centre
	// offset is multiplied by the pixel spacing.
	ASSERT_TRUE(ct.m_spacing.load(d));
	Eigen::Matrix4d pose;
	// Column 3 of the pose is compared with the centre from Python, not with Image Position.
	ASSERT_TRUE(plane.computeTransformation(d, pose));
	for (int i = 0; i < 3; ++i)
		EXPECT_NEAR(pose(i, 3), expected[std::size_t(i)], 1e-4);
	// Column 2 is the slice direction, and the test requires it to have unit length.
	EXPECT_NEAR((pose.block<3, 1>(0, 2).norm()), 1.0, 1e-9);

	// Written back into a new dataset: the original position and orientation.
	DcmDataset written;
	// RecordingModuleList collects records in its errors member, so the test can assert that none
	// were produced.
	RecordingModuleList list(written);
	ImagePlane out2(list, Module::Type(0), false);
	// Slice 0 of a one-slice descriptor goes back from the centre by the same half extents, so the
	// saved position should be the stored corner again.
	out2.saveTransformation(d, pose, 0);
	std::vector<double> const position = out2.m_imagePositionPatient.value();
	std::vector<double> const orientation = out2.m_imageOrientationPatient.value();
	for (int i = 0; i < 3; ++i)
		EXPECT_NEAR(position[std::size_t(i)], expected[std::size_t(3 + i)], 1e-9);
	for (int i = 0; i < 6; ++i)
		EXPECT_NEAR(orientation[std::size_t(i)], expected[std::size_t(6 + i)], 1e-9);
	EXPECT_FALSE(out2.m_sliceThickness.exists()); // one slice: no thickness written
	EXPECT_TRUE(list.errors.empty()) << list.describe();
}

TEST(ImagePlaneModule, PosesFromAttributes)
{
	// The image is 512 columns by 256 rows, with an x spacing of 0.5 and a y spacing of 1.0.
	ImageDescriptor d(5121, 512, 256, 1, 1);
	d.setSpacing(Eigen::Vector3d(0.5, 1.0, 1.0), true);

	struct Case
	{
		char const* name;
		char const* position;
		char const* orientation;
		bool ok;
		std::size_t records;
		Eigen::Vector3d translation;
	};
	// Worked example for axial: x = 10 + (512 - 1) * 0.5 / 2 = 137.75, y = 20 + (256 - 1) * 1.0 /
	// 2 = 147.5, and z stays 30. Scaled direction vectors give the same pose, so they are
	// normalised before use. A zero column direction fails with one code 2 record on (0020,0037).
	// Too few values fail without any record.
	Case const cases[] = {
		{"axial", "10\\20\\30", "1\\0\\0\\0\\1\\0", true, 0, {137.75, 147.5, 30}},
		{"directions are normalised", "10\\20\\30", "2\\0\\0\\0\\3\\0", true, 0, {137.75, 147.5, 30}},
		{"zero column direction", "10\\20\\30", "2\\0\\0\\0\\0\\0", false, 1, {0, 0, 0}},
		{"five orientation values", "10\\20\\30", "1\\0\\0\\0\\1", false, 0, {0, 0, 0}},
		{"two position values", "10\\20", "1\\0\\0\\0\\1\\0", false, 0, {0, 0, 0}},
	};
	for (auto const& c : cases)
	{
		SCOPED_TRACE(c.name);
		DcmDataset dataset;
		putGeometry(dataset, c.position, c.orientation);
		RecordingModuleList list(dataset);
		ImagePlane plane(list, Module::Type(0), false);
		Eigen::Matrix4d pose;
		// computeTransformation returns false for each rejected case.
		EXPECT_EQ(plane.computeTransformation(d, pose), c.ok);
		ASSERT_EQ(list.errors.size(), c.records) << list.describe();
		if (c.records)
		{
			EXPECT_EQ(int(list.errors[0].code), 2);
			EXPECT_EQ(list.errors[0].tag, TagProxy(0x0020, 0x0037));
		}
		if (c.ok)
		{
			// The rotation part is identity because both accepted orientations reduce to the axis
			// directions.
			EXPECT_TRUE((pose.block<3, 3>(0, 0).isIdentity(1e-12)));
			EXPECT_TRUE((pose.block<3, 1>(0, 3).isApprox(c.translation, 1e-12)));
		}
		else
		{
			// On failure the test requires the whole matrix to be identity, not a partly filled
			// pose.
			EXPECT_TRUE(pose.isIdentity());
		}
	}
}

TEST(ImagePlaneModule, NuclearMedicineDetectorItems)
{
	// The image is 2x2, and the expected centres imply unit spacing, so each axis gets (2 - 1) * 1
	// / 2 = 0.5.
	ImageDescriptor const d(5123, 2, 2, 1, 1);
	// The loop runs once with two detector items and once with none, to show which geometry is
	// used.
	for (int items : {2, 0})
	{
		SCOPED_TRACE(items);
		DcmDataset dataset;
		// With this SOP Class UID the module reports isNuclearMedicine. That makes the detector
		// sequence mandatory and the top-level Image Position not mandatory.
		dataset.putAndInsertString(DCM_SOPClassUID, "1.2.840.10008.5.1.4.1.1.20");
		putGeometry(dataset, "5\\5\\5", "1\\0\\0\\0\\1\\0");
		for (int i = 0; i < items; ++i)
		{
			DcmItem* item = nullptr;
			// An index of -2 appends a new item to the sequence on each call.
			ASSERT_TRUE(dataset.findOrCreateSequenceItem(DCM_DetectorInformationSequence, item, -2).good());
			// Detector items swap the row and column directions relative to the top level, and
			// they carry positions 100 and 200.
			putGeometry(*item, i == 0 ? "100\\0\\0" : "200\\0\\0", "0\\1\\0\\1\\0\\0");
		}
		RecordingModuleList list(dataset);
		ImagePlane plane(list, Module::Type(0), false);
		EXPECT_TRUE(plane.isNuclearMedicine());
		EXPECT_TRUE(plane.m_detectorInformationSequence.isMandatory());
		EXPECT_FALSE(plane.m_imagePositionPatient.isMandatory());
		Eigen::Matrix4d pose;
		ASSERT_TRUE(plane.computeTransformation(d, pose));
		// With items, the first item is used: 100 + 0.5 from the column direction (1,0,0) and 0 +
		// 0.5 from the row direction (0,1,0), while the second item's 200 is ignored. Without
		// items, the top level gives 5 + 0.5, 5 + 0.5 and 5.
		Eigen::Vector3d const expected = items ? Eigen::Vector3d(100.5, 0.5, 0) : Eigen::Vector3d(5.5, 5.5, 5);
		EXPECT_TRUE((pose.block<3, 1>(0, 3).isApprox(expected, 1e-12))) << pose;
	}
}

TEST(ImagePlaneModule, SavingVolumesAndNonRigidPoses)
{
	// The volume is 4x4 with three slices 2.5 apart, and the pose translation (10, 20, 30) is
	// taken as the volume centre.
	ImageDescriptor d(5123, 4, 4, 3, 1);
	d.setSpacing(Eigen::Vector3d(1.0, 1.0, 2.5), true);
	Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
	pose.block<3, 1>(0, 3) = Eigen::Vector3d(10, 20, 30);
	{
		DcmDataset dataset;
		RecordingModuleList list(dataset);
		ImagePlane plane(list, Module::Type(0), false);
		// Saving slice 2 gives x = 10 - (4 - 1) / 2 = 8.5 and y = 20 - 1.5 = 18.5. z = 30 + (2 -
		// (3 - 1) / 2) * 2.5 = 32.5, one slice past the middle.
		plane.saveTransformation(d, pose, 2);
		// Slice thickness is written from the slice spacing, but spacing between slices is not
		// written.
		EXPECT_DOUBLE_EQ(plane.m_sliceThickness.value(), 2.5);
		EXPECT_EQ(plane.m_imagePositionPatient.value(), (std::vector<double>{8.5, 18.5, 32.5}));
		EXPECT_FALSE(plane.m_spacingBetweenSlices.exists());
		// Read back, slice 2 of the volume lies where the pose puts it.
		ImageDescriptor slice = d;
		// Reading back uses a one-slice descriptor, so the centre comes out at 32.5 in z, with x
		// and y back at 10 and 20.
		slice.slices = 1;
		Eigen::Matrix4d back;
		ASSERT_TRUE(plane.computeTransformation(slice, back));
		EXPECT_TRUE((back.block<3, 1>(0, 3).isApprox(Eigen::Vector3d(10, 20, 32.5), 1e-12)));
	}
	{
		Eigen::Matrix4d scaled = pose;
		// A scale of 1.2 on the first axis makes the matrix non-rigid. Saving then records code 3
		// and writes neither position nor orientation.
		scaled(0, 0) = 1.2;
		DcmDataset dataset;
		RecordingModuleList list(dataset);
		ImagePlane plane(list, Module::Type(0), false);
		plane.saveTransformation(d, scaled, 0);
		EXPECT_EQ(list.count(3, "Non-rigid transformation matrix unsupported in DICOM."), 1u);
		EXPECT_FALSE(plane.m_imagePositionPatient.exists());
		EXPECT_FALSE(plane.m_imageOrientationPatient.exists());
	}
}

TEST(ModalityLutModule, RescaleIntoDescriptorAndBack)
{
	struct Case
	{
		char const* name;
		char const* intercept; // null: absent
		char const* slope;
		bool loaded;
		double shift;
		double scale;
		int code; // of the one record expected, 0 for none
		std::string record;
	};
	// The cases follow shift = -intercept and scale = 1 / slope, so intercept 10 with slope 2
	// gives shift -10 and scale 0.5. A slope of 0 is kept as 1 and adds a code 2 record. With
	// neither attribute there is no load and no record. With either one alone there is a code 1
	// record naming the missing tag, and no load.
	Case const cases[] = {
		{"CT rescale", "-1024", "1", true, 1024, 1, 0, ""},
		{"slope 2", "10", "2", true, -10, 0.5, 0, ""},
		{"slope 0 counts as 1", "-1024", "0", true, 1024, 1, 2, "Invalid RescaleSlope of 0"},
		{"no rescale", nullptr, nullptr, false, 0, 1, 0, ""},
		{"intercept alone", "5", nullptr, false, 0, 1, 1,
			"RescaleIntercept and RescaleSlope must appear together but (0028,1053) is missing."},
		{"slope alone", nullptr, "3", false, 0, 1, 1, "but (0028,1052) is missing."},
	};
	for (auto const& c : cases)
	{
		SCOPED_TRACE(c.name);
		DcmDataset dataset;
		if (c.intercept)
			dataset.putAndInsertString(DCM_RescaleIntercept, c.intercept);
		if (c.slope)
			dataset.putAndInsertString(DCM_RescaleSlope, c.slope);
		RecordingModuleList list(dataset);
		ModalityLUT lut(list, Module::Type(0), false);
		ImageDescriptor d(5122, 2, 2, 1, 1);
		// When load returns false, the descriptor keeps its shift of 0 and scale of 1.
		EXPECT_EQ(lut.load(d), c.loaded);
		EXPECT_EQ(d.shift, c.shift);
		EXPECT_EQ(d.scale, c.scale);
		if (c.code == 0)
			EXPECT_TRUE(list.errors.empty()) << list.describe();
		else
			EXPECT_EQ(list.count(c.code, c.record), 1u) << list.describe();
	}

	DcmDataset dataset;
	RecordingModuleList list(dataset);
	ModalityLUT lut(list, Module::Type(0), false);
	ImageDescriptor d(5122, 2, 2, 1, 1);
	d.shift = 1024;
	d.scale = 1;
	// Saving reverses the mapping: shift 1024 with scale 1 writes intercept -1024 and slope 1.
	lut.save(d);
	OFString intercept, slope;
	dataset.findAndGetOFString(DCM_RescaleIntercept, intercept);
	dataset.findAndGetOFString(DCM_RescaleSlope, slope);
	EXPECT_EQ(std::string(intercept.c_str()), "-1024");
	EXPECT_EQ(std::string(slope.c_str()), "1");

	// The rescale type travels to the real-world mapping component.
	dataset.putAndInsertString(DCM_RescaleType, "HU");
	SharedImageSet set;
	// loadRescaleType reads from the dataset the module was built on, so it sees the Rescale Type
	// added after save.
	lut.loadRescaleType(set);
	ASSERT_TRUE(set.components().get<RealWorldMappingDataComponent>());
	EXPECT_EQ(set.components().get<RealWorldMappingDataComponent>()->rescaleType(), "HU");
}

TEST(ModalityLutModule, LutSequenceOnImages)
{
	auto makeDataset = [](DcmDataset& dataset, std::vector<Uint16> descriptor, std::vector<Uint16> data,
						   bool isSigned) {
		// Pixel Representation decides whether the descriptor's first mapped value is read as
		// signed.
		dataset.putAndInsertUint16(DCM_PixelRepresentation, isSigned ? 1 : 0);
		DcmItem* item = nullptr;
		dataset.findOrCreateSequenceItem(DCM_ModalityLUTSequence, item, -2);
		// The descriptor holds the entry count, the first value mapped and the bits per entry, in
		// that order.
		item->putAndInsertUint16Array(DCM_LUTDescriptor, descriptor.data(), 3);
		// An empty data vector leaves LUT Data out entirely.
		if (!data.empty())
			item->putAndInsertUint16Array(DCM_LUTData, data.data(), data.size());
	};
	// 4096 entries from 0 on unsigned 16-bit: values below 4096 pick their entry, larger ones the last.
	{
		// Entry i holds 3 * i, so 4095 maps to 12285, and that last entry is also what 60000 gets.
		std::vector<Uint16> table(4096);
		for (std::size_t i = 0; i < table.size(); ++i)
			table[i] = Uint16(3 * i);
		DcmDataset dataset;
		makeDataset(dataset, {4096, 0, 16}, table, false);
		RecordingModuleList list(dataset);
		ModalityLUT lut(list, Module::Type(0), false);
		EXPECT_TRUE(lut.m_modalityLutSequence.isValid());
		TypedImage<std::uint16_t> image(ImageDescriptor(5123, 3, 1, 1, 1));
		image.pointer()[0] = 0;
		image.pointer()[1] = 4095;
		image.pointer()[2] = 60000;
		ASSERT_TRUE(lut.burnInLut(image));
		EXPECT_EQ(image.pointer()[0], 0);
		EXPECT_EQ(image.pointer()[1], 12285);
		EXPECT_EQ(image.pointer()[2], 12285);
	}
	// 256 8-bit entries from -100 (stored as 65436) on signed 8-bit: offset -128 and the shift follows.
	{
		std::vector<Uint16> table(256);
		for (std::size_t i = 0; i < table.size(); ++i)
			table[i] = Uint16(i);
		DcmDataset dataset;
		// Read as signed, 65436 is -100. The sample -100 takes entry 0, -128 lies below the first
		// mapped value and also takes entry 0, and 27 takes entry 127. Each entry minus 128 is
		// stored, giving -128, -128 and -1.
		makeDataset(dataset, {256, 65436, 8}, table, true);
		RecordingModuleList list(dataset);
		ModalityLUT lut(list, Module::Type(0), false);
		TypedImage<std::int8_t> image(ImageDescriptor(5120, 3, 1, 1, 1));
		image.setScale(2.0);
		image.pointer()[0] = -100;
		image.pointer()[1] = -128;
		image.pointer()[2] = 27;
		ASSERT_TRUE(lut.burnInLut(image));
		// The -128 storage offset shows as a shift of -64, which is -128 divided by the scale of
		// 2.0 set earlier.
		EXPECT_EQ(image.shift(), -64.0);
		EXPECT_EQ(image.pointer()[0], -128);
		EXPECT_EQ(image.pointer()[1], -128);
		EXPECT_EQ(image.pointer()[2], 127 - 128);
	}
	// A 16-bit table does not fit 8-bit samples, and an empty table maps nothing: both are refused.
	{
		DcmDataset dataset;
		// Two 16-bit entries cannot be stored in 8-bit samples, so burnInLut returns false with
		// one code 2 record.
		makeDataset(dataset, {2, 0, 16}, {1, 2}, false);
		RecordingModuleList list(dataset);
		ModalityLUT lut(list, Module::Type(0), false);
		TypedImage<std::uint8_t> image(ImageDescriptor(5121, 1, 1, 1, 1));
		EXPECT_FALSE(lut.burnInLut(image));
		EXPECT_EQ(list.count(2, "The Modality LUT cannot be applied (its 16-bit entries do not fit 8-bit samples)"), 1u)
			<< list.describe();
	}
	{
		DcmDataset dataset;
		makeDataset(dataset, {2, 0, 16}, {}, false);
		RecordingModuleList list(dataset);
		ModalityLUT lut(list, Module::Type(0), false);
		TypedImage<std::uint16_t> image(ImageDescriptor(5123, 1, 1, 1, 1));
		EXPECT_FALSE(lut.burnInLut(image));
		EXPECT_EQ(list.count(2, "The Modality LUT cannot be applied (its LUT Data is empty or cannot be read)"), 1u)
			<< list.describe();
	}
}

TEST(ModalityLutModule, DescriptorsOfEitherVrApplyAndUnreadableTablesAreRefused)
{
	// A signed 12-bit image whose table maps -2048..2047 to 16 * (v + 2048); the descriptor's first value
	// mapped is -2048, which US holds as 63488.
	struct Case
	{
		char const* name;
		DcmEVR vr;
		std::vector<int> descriptor;
		std::size_t entries;
		bool applies;
		char const* record;
	};
	// The first value -2048 written as US becomes 63488 = 65536 - 2048, while as SS it is kept as
	// is. An entry count of 0 means 65536 entries starting at -32768, filled with k, so each value
	// maps to v + 32768. The refused cases are short data, a two-value descriptor and 17 bits per
	// entry.
	Case const cases[] = {
		{"US descriptor", EVR_US, {4096, 63488, 16}, 4096, true, nullptr},
		{"SS descriptor", EVR_SS, {4096, -2048, 16}, 4096, true, nullptr},
		{"SS descriptor of 0 entries (65536)", EVR_SS, {0, -32768, 16}, 65536, true, nullptr},
		{"data shorter than the descriptor", EVR_SS, {4096, -2048, 16}, 4000, false,
			"its LUT Data holds 4000 entries where the descriptor gives 4096"},
		{"descriptor of two values", EVR_SS, {4096, -2048}, 4096, false, "the LUT Descriptor holds 2 values"},
		{"descriptor of 17 bits", EVR_US, {4096, 63488, 17}, 4096, false, "17 bits per entry"},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		DcmDataset dataset;
		dataset.putAndInsertUint16(DCM_PixelRepresentation, 1);
		DcmItem* item = nullptr;
		ASSERT_TRUE(dataset.findOrCreateSequenceItem(DCM_ModalityLUTSequence, item, -2).good());
		putWords(*item, DCM_LUTDescriptor, c.vr, c.descriptor);
		// first mirrors the descriptor's first mapped value, so the expected entry can be computed
		// for each stored sample.
		int const first = c.entries == 65536 ? -32768 : -2048;
		std::vector<Uint16> table(c.entries);
		for (std::size_t k = 0; k < table.size(); ++k)
			table[k] = Uint16(c.entries == 65536 ? k : 16 * k);
		item->putAndInsertUint16Array(DCM_LUTData, table.data(), unsigned(table.size()));

		RecordingModuleList list(dataset);
		ModalityLUT lut(list, Module::Type(0), false);
		TypedImage<std::int16_t> image(ImageDescriptor(5122, 4, 1, 1, 1));
		std::int16_t const stored[4] = {-2048, -1, 0, 2047};
		std::copy(stored, stored + 4, image.pointer());
		if (!c.applies)
		{
			EXPECT_FALSE(lut.burnInLut(image));
			EXPECT_EQ(list.count(2, c.record), 1u) << list.describe();
			// A refused table must leave every sample untouched.
			EXPECT_EQ(std::vector<std::int16_t>(image.pointer(), image.pointer() + 4),
				std::vector<std::int16_t>(stored, stored + 4));
			continue;
		}
		ASSERT_TRUE(lut.burnInLut(image)) << list.describe();
		EXPECT_TRUE(list.errors.empty()) << list.describe();
		for (int i = 0; i < 4; ++i)
		{
			// For example, 2047 maps to 16 * (2047 + 2048) = 65520, and in the 65536-entry case
			// -2048 maps to -2048 + 32768 = 30720. Since 65520 does not fit int16, results are
			// compared as real values through storageToReal, not as raw samples.
			double const entry = c.entries == 65536 ? stored[i] - first : 16.0 * (stored[i] - first);
			EXPECT_EQ(image.descriptor().storageToReal(image.pointer()[i]), entry) << stored[i];
		}
	}
}

TEST(PixelSpacingModule, SpacingIntoDescriptorAndBack)
{
	struct Case
	{
		char const* spacing;
		bool loaded;
		Eigen::Vector3d expected;
		bool metric;
		std::size_t records;
	};
	// Pixel Spacing gives the row spacing first, so "0.5\\0.25" becomes x 0.25 and y 0.5, with z
	// reset to 1 and the descriptor marked metric. A zero value still loads but falls back to
	// 1,1,1, not metric, with one record. A negative value or a single value is rejected, and the
	// preset 7,7,7 stays.
	Case const cases[] = {
		{"0.5\\0.25", true, {0.25, 0.5, 1.0}, true, 0},
		{"0\\0.3", true, {1, 1, 1}, false, 1},
		{"-1\\1", false, {7, 7, 7}, false, 0},
		{"0.5", false, {7, 7, 7}, false, 0},
	};
	for (auto const& c : cases)
	{
		SCOPED_TRACE(c.spacing);
		DcmDataset dataset;
		dataset.putAndInsertString(DCM_PixelSpacing, c.spacing);
		RecordingModuleList list(dataset);
		PixelSpacingCalibration calibration(list, Module::Type(0), false);
		ImageDescriptor d(5121, 2, 2, 1, 1);
		d.setSpacing(Eigen::Vector3d(7, 7, 7), false);
		EXPECT_EQ(calibration.load(d), c.loaded);
		EXPECT_EQ(d.spacing, c.expected);
		EXPECT_EQ(d.isMetric, c.metric);
		EXPECT_EQ(list.errors.size(), c.records) << list.describe();
	}

	ImageDescriptor d(5121, 2, 2, 3, 1);
	d.setSpacing(Eigen::Vector3d(0.25, 0.5, 2.0), true);
	// Both SOP classes get Pixel Spacing written back as "0.5\\0.25". Only the one ending in 4
	// also gets slice thickness and spacing between slices.
	for (std::string sop : {"1.2.840.10008.5.1.4.1.1.2", "1.2.840.10008.5.1.4.1.1.66.4"})
	{
		SCOPED_TRACE(sop);
		DcmDataset dataset;
		RecordingModuleList list(dataset);
		PixelSpacingCalibration calibration(list, Module::Type(0), false);
		calibration.save(d, sop);
		OFString text;
		dataset.findAndGetOFStringArray(DCM_PixelSpacing, text);
		EXPECT_EQ(std::string(text.c_str()), "0.5\\0.25");
		bool const segmentation = sop.back() == '4';
		EXPECT_EQ(calibration.m_sliceThickness.exists(), segmentation);
		EXPECT_EQ(calibration.m_spacingBetweenSlices.exists(), segmentation);
	}
	DcmDataset dataset;
	RecordingModuleList list(dataset);
	PixelSpacingCalibration calibration(list, Module::Type(0), false);
	ImageDescriptor notMetric(5121, 2, 2, 1, 1);
	// The descriptor built without setSpacing leads to no attributes being written at all.
	calibration.save(notMetric, "");
	EXPECT_EQ(dataset.card(), 0u);
}

} // namespace
} // namespace Vexaluma::Dicom::Test
