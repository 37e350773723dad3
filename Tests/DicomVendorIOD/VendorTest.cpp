// The vendor and nuclear-medicine IODs on fixtures that pydicom derives from real series at test time, each
// written with explicit and with implicit VR: GE Signa Excite grouping and time stamps, Nuclear Medicine
// warnings, and the vendor 3D ultrasound volumes.
#include "Dicom/DicomIOD_GE.h"
#include "Dicom/DicomIOD_Registry.h"
#include "Dicom/NuclearMedicineImageIOD.h"
#include "Dicom/PhilipsQLabIOD.h"

#include "IodTestDriver.h"
#include "Common/DicomTestSupport.h"

#include <VexalumaFramework/Data/Image.h>
#include <VexalumaFramework/Data/SharedImage.h>
#include <VexalumaFramework/Data/SharedImageSet.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace Vexaluma::Dicom {
namespace {

namespace Driver = Vexaluma::Dicom::Test;
using Vexaluma::Test::loadDataset;
using Vexaluma::Test::pydicomFile;
using Vexaluma::Test::runPython;
using Vexaluma::Test::ScratchDir;

// Writes `ds` twice: <folder>/explicit/<name>.dcm and <folder>/implicit/<name>.dcm.
char const* const pythonSave = R"(
import os, sys, pydicom
from pydicom.uid import ExplicitVRLittleEndian, ImplicitVRLittleEndian
def save(ds, folder, name):
    for suffix, uid, implicit in (('explicit', ExplicitVRLittleEndian, False), ('implicit', ImplicitVRLittleEndian, True)):
        ds.file_meta.TransferSyntaxUID = uid
        ds.file_meta.MediaStorageSOPClassUID = ds.SOPClassUID
        ds.is_implicit_VR = implicit
        ds.is_little_endian = True
        os.makedirs(os.path.join(folder, suffix), exist_ok=True)
        ds.save_as(os.path.join(folder, suffix, name + '.dcm'), write_like_original=False)
)";

// Builds a fresh default registry on each call and lets it choose the IOD class for the dataset.
// The ignored string argument gives the function the shape that Driver::TestLoader takes as its
// loader callback.
std::unique_ptr<IOD> registryLoader(DcmDataset& dataset, std::string const&)
{
	return IOD_Registry::createDefault()->createLoaderIOD(dataset, nullptr, std::string());
}

// Reduces a frame's source path to the bare fixture name, e.g. <scratch>/ge/explicit/d.dcm gives
// "d", so groups can be compared by the letters the Python script wrote.
std::string fileName(IOD const* iod)
{
	return std::filesystem::path(iod->sourceName()).stem().string();
}

// The Python script runs once for the whole suite and writes every fixture into one scratch
// folder. Each test then only reads files from it, by group, encoding and name.
class VendorFixtures : public ::testing::Test
{
protected:
	static void SetUpTestSuite()
	{
		s_dir = std::make_unique<ScratchDir>("vendor");
		// rc receives the script's exit status. The assertion below prints the script's output, so
		// a failing pydicom step shows its message.
		int rc = -1;
		// The script gets three arguments in this order: the scratch folder, the CT5N series
		// folder and the RT dose file. File b carries the model name in different case, and the GE
		// test below still expects it to load as a GE Signa Excite IOD. The ultrasound fixtures
		// use the private tags (3001,1001) slices per volume, (3001,1002) the third unit and
		// (3001,1003) the slice distance.
		std::string const out = runPython(std::string(pythonSave) + R"(
folder, ct5n, rtdose = sys.argv[1], sys.argv[2], sys.argv[3]
slices = sorted(os.listdir(ct5n))[:4]

# GE Signa Excite: grouping values 2, 1, 2, 1 on files a, b, c, d; trigger times 100 .. 400 ms.
for letter, name, value, trigger in zip('abcd', slices, (2, 1, 2, 1), (100, 200, 300, 400)):
    ds = pydicom.dcmread(os.path.join(ct5n, name))
    ds.ManufacturerModelName = 'SIGNA EXCITE' if letter != 'b' else 'Signa Excite'
    ds.TriggerTime = trigger
    block = ds.private_block(0x0019, 'GEMS_ACQU_01', create=True)
    block.add_new(0xd7, 'SS', value)
    save(ds, os.path.join(folder, 'ge'), letter)
ds = pydicom.dcmread(os.path.join(ct5n, slices[0]))
ds.ManufacturerModelName = 'SIGNA EXCITE HD'
ds.private_block(0x0019, 'GEMS_ACQU_01', create=True).add_new(0xd7, 'SS', 1)
save(ds, os.path.join(folder, 'ge_other'), 'hd')
ds = pydicom.dcmread(os.path.join(ct5n, slices[0]))
ds.ManufacturerModelName = 'SIGNA EXCITE'
save(ds, os.path.join(folder, 'ge_other'), 'novalue')

# Nuclear medicine: a CT slice relabelled; image types and detector geometry vary.
for name, image_type, detector in (('gated', ['ORIGINAL', 'PRIMARY', 'GATED'], False),
                                   ('static', ['ORIGINAL', 'PRIMARY', 'STATIC'], True),
                                   ('two', ['ORIGINAL', 'PRIMARY'], True)):
    ds = pydicom.dcmread(os.path.join(ct5n, slices[0]))
    ds.SOPClassUID = '1.2.840.10008.5.1.4.1.1.20'
    ds.Modality = 'NM'
    ds.ImageType = image_type
    if detector:
        item = pydicom.Dataset()
        item.ImagePositionPatient = ds.ImagePositionPatient
        item.ImageOrientationPatient = ds.ImageOrientationPatient
        ds.DetectorInformationSequence = [item]
    del ds.ImagePositionPatient
    del ds.ImageOrientationPatient
    save(ds, os.path.join(folder, 'nm'), name)

# Vendor 3D ultrasound: the 15 frames of an RT dose as 3 volumes of 5 slices, in centimetres.
def qlab(units=(3, 3, 3), slices=5, volumes=3, frame_time=50):
    ds = pydicom.dcmread(rtdose)
    ds.SOPClassUID = '1.2.840.113543.6.6.1.3.10002'
    ds.NumberOfFrames = volumes
    ds.add_new(0x30011001, 'UL', slices)
    if units is not None:
        ds.PhysicalUnitsXDirection, ds.PhysicalUnitsYDirection = units[0], units[1]
        ds.add_new(0x30011002, 'US', units[2])
    ds.PhysicalDeltaX = 0.05
    ds.PhysicalDeltaY = 0.05
    ds.add_new(0x30011003, 'FD', 0.1)
    if frame_time is not None:
        ds.FrameTime = frame_time
    return ds
save(qlab(), os.path.join(folder, 'qlab'), 'cm')
save(qlab(units=(3, 3, 4)), os.path.join(folder, 'qlab'), 'mixedunits')
save(qlab(units=None, frame_time=None), os.path.join(folder, 'qlab'), 'nounits')
save(qlab(slices=0), os.path.join(folder, 'qlab'), 'noslices')
save(qlab(volumes=1000), os.path.join(folder, 'qlab'), 'toomany')
print('ok')
)",
			{s_dir->path(), pydicomFile("dicomdirtests/98892001/CT5N"), pydicomFile("rtdose.dcm")}, &rc);
		// A failure here aborts SetUpTestSuite, so the tests that follow find fixture files
		// missing rather than a clear cause; the output carries the reason.
		ASSERT_EQ(rc, 0) << out;
	}
	// Releases the scratch folder object after the last test of the suite has run.
	static void TearDownTestSuite() { s_dir.reset(); }

	// Mirrors the layout that save() writes: fixture("ge", "implicit", "a") gives
	// <scratch>/ge/implicit/a.dcm.
	static std::string fixture(std::string const& group, std::string const& encoding, std::string const& name)
	{
		return s_dir->path() + "/" + group + "/" + encoding + "/" + name + ".dcm";
	}

	// Shared by every test of the suite; it stays null until SetUpTestSuite has run.
	static std::unique_ptr<ScratchDir> s_dir;
};
std::unique_ptr<ScratchDir> VendorFixtures::s_dir;

TEST_F(VendorFixtures, GeSignaExciteGroupsByItsPrivateValue)
{
	// Each check runs on both encodings, so the private grouping value (0019,10d7) is read once
	// with an explicit SS VR and once without any VR in the file.
	for (std::string const encoding : {"explicit", "implicit"})
	{
		SCOPED_TRACE(encoding);
		// A new loader for each encoding keeps frames of the explicit and implicit copies from
		// being grouped together.
		Driver::TestLoader loader(registryLoader);
		for (char const* name : {"a", "b", "c", "d"})
			loader.addFile(fixture("ge", encoding, name));
		for (auto const& iod : loader.iods())
			EXPECT_NE(dynamic_cast<DicomGeSignaExciteIOD*>(iod), nullptr) << iod->sourceName();

		FrameGroups groups = loader.sortAndGroupSeries();
		// The four files carry grouping values 2, 1, 2, 1, so exactly two volumes are expected.
		ASSERT_EQ(groups.size(), 2u) << loader.log().describe();
		std::vector<std::vector<std::string>> names;
		for (auto const& group : groups)
		{
			names.emplace_back();
			for (auto const& frame : group)
				names.back().push_back(fileName(frame.iod));
			// Each volume is in position order.
			ASSERT_EQ(group.size(), 2u);
			// Row 2, column 3 of the pose holds the z translation. Within a group the frames must
			// rise in z, whatever order the files were added in.
			EXPECT_LT(group[0].pose(2, 3), group[1].pose(2, 3));
		}
		// Value 1 (b, d) first, then value 2 (a, c); CT5N's file names run against the position.
		EXPECT_EQ(names, (std::vector<std::vector<std::string>>{{"d", "b"}, {"c", "a"}}));

		// Each image is stamped once, with the Trigger Time of its first slice, in seconds.
		std::unique_ptr<SharedImageSet> set = loader.constructSharedImageSet(groups);
		ASSERT_TRUE(set);
		ASSERT_EQ(set->size(), 2);
		// Volume 0 is {d, b}, and its first slice d has a Trigger Time of 400 ms, so it is stamped
		// 0.4 s. Volume 1 is {c, a}, and c's 300 ms gives 0.3 s.
		EXPECT_DOUBLE_EQ(set->timestamp(0), 0.4);
		EXPECT_DOUBLE_EQ(set->timestamp(1), 0.3);
	}
}

// Two near misses: "hd" has the value but the model "SIGNA EXCITE HD", and "novalue" has the exact
// model but no private value. Both must be refused by canLoad and still load through the registry
// as a plain volumetric IOD.
TEST_F(VendorFixtures, GeSignaExciteNeedsTheExactModelAndTheValue)
{
	for (std::string const encoding : {"explicit", "implicit"})
	{
		SCOPED_TRACE(encoding);
		for (std::string const name : {"hd", "novalue"})
		{
			auto dataset = loadDataset(fixture("ge_other", encoding, name));
			// canLoad signals refusal with a null result.
			EXPECT_EQ(DicomGeSignaExciteIOD::canLoad(*dataset, "1.2.840.10008.5.1.4.1.1.2"), nullptr) << name;
			std::unique_ptr<IOD> iod = registryLoader(*dataset, "");
			EXPECT_NE(dynamic_cast<VolumetricImageIOD*>(iod.get()), nullptr) << name;
			EXPECT_EQ(dynamic_cast<DicomGeSignaExciteIOD*>(iod.get()), nullptr) << name;
		}
	}
}

TEST_F(VendorFixtures, GeSignaExciteGroupingAcceptsAnyValueAndRefusesForeignFrames)
{
	// A smallest value of -1 still opens the first group with the first frame.
	auto first = loadDataset(fixture("ge", "explicit", "a"));
	auto second = loadDataset(fixture("ge", "explicit", "c"));
	// The value is overwritten in the loaded dataset before the IOD is built on it. a therefore
	// groups by -1 and c by 2, and the group of the smaller value comes first.
	first->putAndInsertSint16(DcmTag(0x0019, 0x10d7, EVR_SS), -1);
	DicomGeSignaExciteIOD a(*first, "1.2.840.10008.5.1.4.1.1.2");
	DicomGeSignaExciteIOD c(*second, "1.2.840.10008.5.1.4.1.1.2");
	// The frames of two separate IODs are pooled and handed to a's grouping, the way a loader
	// hands a whole series to one IOD.
	std::vector<FrameDescriptor> frames = a.loadFrames();
	std::vector<FrameDescriptor> const more = c.loadFrames();
	frames.insert(frames.end(), more.begin(), more.end());
	FrameGroups const groups = a.sortAndGroupFrames(frames);
	ASSERT_EQ(groups.size(), 2u);
	EXPECT_EQ(groups[0][0].iod, &a);

	// A frame of another IOD class has no grouping value: the loader gets a value_error.
	auto plain = loadDataset(pydicomFile("CT_small.dcm"));
	// A plain volumetric IOD built straight on another CT file. Its frames carry no GE grouping
	// value, so grouping them together with c's frames must throw.
	VolumetricImageIOD other(*plain, "1.2.840.10008.5.1.4.1.1.2");
	std::vector<FrameDescriptor> mixed = other.loadFrames();
	mixed.insert(mixed.end(), more.begin(), more.end());
	EXPECT_THROW(c.sortAndGroupFrames(mixed), value_error);
}

// Relabelled CT slices loaded as Nuclear Medicine. Only the gated image without a Detector
// Information Sequence draws warnings 7 and 11 and loses its pose. The static image and the image
// with two types keep the pose taken from the detector item.
TEST_F(VendorFixtures, NuclearMedicineWarnings)
{
	struct Case
	{
		std::string name;
		// Each entry is the numeric code, the numeric type, the tag and the message, joined as
		// below, so one string comparison checks all four.
		std::vector<std::string> records; // "code/type tag text"
		bool hasPose;
	};
	std::vector<Case> const cases = {
		{"gated",
			{"7/0 (0008,0008) Images of type 'GATED' are not fully supported yet. The order of frames might be wrong",
				"11/0 (0054,0022) Detector Information Sequence is missing, transformation might be wrong"},
			false},
		{"static", {}, true},
		{"two", {}, true},
	};
	for (std::string const encoding : {"explicit", "implicit"})
		for (auto const& c : cases)
		{
			SCOPED_TRACE(encoding + " " + c.name);
			auto dataset = loadDataset(fixture("nm", encoding, c.name));
			std::unique_ptr<IOD> iod = registryLoader(*dataset, "");
			auto* nm = dynamic_cast<NuclearMedicineImageIOD*>(iod.get());
			ASSERT_NE(nm, nullptr);
			// The handler is attached after construction but before loadFrames, so the records
			// that loadFrames raises reach this log.
			Driver::ErrorLog log;
			nm->registerErrorHandler(log.handler());
			std::vector<FrameDescriptor> const frames = nm->loadFrames();
			ASSERT_EQ(frames.size(), 1u);
			EXPECT_EQ(frames[0].hasPose, c.hasPose);
			std::vector<std::string> records;
			// Only codes 7 and 11 are gathered; other records the IOD may raise are left out of
			// the comparison.
			for (auto const& e : log.errors)
				if (int(e.code) == 7 || int(e.code) == 11)
					records.push_back(std::to_string(int(e.code)) + "/" + std::to_string(int(e.type)) + " " +
						e.tag.toString() + " " + e.message);
			EXPECT_EQ(records, c.records);

			SharedImageSet set;
			// Saving must fail with the exact text "Not implemented". The try block checks the
			// message, which EXPECT_THROW cannot, and ADD_FAILURE marks the case where nothing was
			// thrown.
			try
			{
				nm->save(set, 0, 0);
				ADD_FAILURE() << "save wrote a Nuclear Medicine dataset";
			}
			catch (std::runtime_error const& e)
			{
				EXPECT_STREQ(e.what(), "Not implemented");
			}
			EXPECT_THROW(nm->savePixelData(set, 0, 0), std::runtime_error);
		}
}

TEST_F(VendorFixtures, UltrasoundVolumesFromOneMultiFrameDataset)
{
	// The reference bytes of the RT dose's 15 frames as pydicom decodes them, used below to check
	// every loaded slice.
	auto const source = Driver::pydicomFrames({pydicomFile("rtdose.dcm")}).begin()->second;
	ASSERT_EQ(source.size(), 15u);
	for (std::string const encoding : {"explicit", "implicit"})
	{
		SCOPED_TRACE(encoding);
		Driver::TestLoader loader(registryLoader);
		// In the "cm" fixture three volumes of five slices share one multi-frame dataset. The
		// pixel deltas are 0.05 cm and the slice distance is 0.1 cm.
		loader.addFile(fixture("qlab", encoding, "cm"));
		ASSERT_NE(dynamic_cast<PhilipsQLabIOD const*>(loader.iods().front()), nullptr);
		FrameGroups groups = loader.sortAndGroupSeries();
		ASSERT_EQ(groups.size(), 3u) << loader.log().describe();
		for (std::size_t v = 0; v < 3; ++v)
		{
			ASSERT_EQ(groups[v].size(), 5u);
			for (std::size_t s = 0; s < 5; ++s)
			{
				FrameDescriptor const& frame = groups[v][s];
				// Volumes take consecutive frames: volume 2, slice 3 is frame 2·5 + 3 = 13.
				EXPECT_EQ(frame.frameIndex, int(v * 5 + s));
				EXPECT_TRUE(frame.hasPose);
				EXPECT_DOUBLE_EQ(frame.pose(2, 3), double(s)); // 0.1 cm apart
				EXPECT_TRUE(frame.imageDescriptor.isMetric);
				// The 0.05 cm delta becomes 0.5 mm spacing, which is why the image is marked
				// metric.
				EXPECT_DOUBLE_EQ(frame.imageDescriptor.spacing.x(), 0.5);
				EXPECT_DOUBLE_EQ(frame.imageDescriptor.spacing.y(), 0.5);
			}
		}
		std::unique_ptr<SharedImageSet> set = loader.constructSharedImageSet(groups);
		ASSERT_TRUE(set);
		ASSERT_EQ(set->size(), 3);
		for (int v = 0; v < 3; ++v)
		{
			// The Frame Time of 50 ms stamps volume v at 0.05·v seconds: 0, 0.05 and 0.1.
			EXPECT_DOUBLE_EQ(set->timestamp(v), 0.05 * v);
			for (int s = 0; s < 5; ++s)
				EXPECT_EQ(Driver::sliceBytes(*set->mem(v), s), source[std::size_t(v * 5 + s)]) << v << " " << s;
		}
		// The file states no place for its volumes: the one record says that they are placed at the origin.
		ASSERT_EQ(loader.log().errors.size(), 1u) << loader.log().describe();
		EXPECT_EQ(loader.log().errors[0].message,
			"3/3 images have no position and orientation in the file: they are placed at the origin, unrotated");
	}
}

// Each case varies one attribute of the ultrasound fixture and checks the frame count, the second
// slice's z, the metric flag, the logged records, and whether a timestamp is set.
TEST_F(VendorFixtures, UltrasoundUnitsCountsAndTimes)
{
	struct Case
	{
		std::string name;
		std::size_t frames;
		double sliceDistance;
		bool metric;
		// An empty string means that no record besides the positional one is expected.
		std::string record; // "code/type tag text" or empty
		// Whether loadFrameProperties stamps the image; only the fixtures that keep their Frame
		// Time expect this.
		bool stamped;
	};
	// With mixed units 3, 3, 4 the image is not metric and an unsupported-units record is logged.
	// With no units nothing is logged. With 0 slices no frames are loaded. With 1000 volumes only
	// the 3 that fit into 15 frames are loaded, and a warning says so.
	std::vector<Case> const cases = {
		{"mixedunits", 15, 1.0, false, "3/0 (0018,6024) Unsupported PhysicalUnits*Direction: 3, 3, 4", true},
		{"nounits", 15, 1.0, false, "", false},
		{"noslices", 0, 0.0, false, "", false},
		{"toomany", 15, 1.0, true,
			"2/1 (0028,0008) 1000 volumes of 5 slices do not fit into the 15 frames that Pixel Data holds. 3 volumes are loaded.",
			true},
	};
	for (std::string const encoding : {"explicit", "implicit"})
		for (auto const& c : cases)
		{
			SCOPED_TRACE(encoding + " " + c.name);
			Driver::TestLoader loader(registryLoader);
			loader.addFile(fixture("qlab", encoding, c.name));
			IOD& iod = *loader.iods().front();
			std::vector<FrameDescriptor> const frames = iod.loadFrames();
			ASSERT_EQ(frames.size(), c.frames);
			if (!frames.empty())
			{
				EXPECT_DOUBLE_EQ(frames[1].pose(2, 3), c.sliceDistance);
				EXPECT_EQ(frames[0].imageDescriptor.isMetric, c.metric);
			}
			std::vector<std::string> records;
			for (auto const& e : loader.log().errors)
				records.push_back(std::to_string(int(e.code)) + "/" + std::to_string(int(e.type)) + " " +
					e.tag.toString() + " " + e.message);
			std::vector<std::string> expected;
			if (!c.record.empty())
				expected.push_back(c.record);
			// Every file that yields frames also logs the record that its images have no position.
			// For the ultrasound fixtures this is code 1, type 0, on (0020,0032).
			if (c.frames > 0)
				expected.push_back("1/0 (0020,0032) 3/3 images have no position and orientation in the file: they are "
								   "placed at the origin, unrotated");
			EXPECT_EQ(records, expected);

			if (!frames.empty())
			{
				// With five slices per volume, frames[5] is the first slice of the second volume.
				// Pointing it at image 1 asks for the second image's properties.
				FrameDescriptor second = frames[5];
				second.imageIndex = 1;
				second.sliceIndex = 0;
				SharedImageSet set;
				// Two 1×1 images, so that the set has an image at index 1 to receive a timestamp.
				for (int i = 0; i < 2; ++i)
					set.add(std::make_shared<SharedImage>(
						std::shared_ptr<MemImage>(MemImage::create(ImageDescriptor(PixelType::UInt8, 1, 1)))));
				iod.loadFrameProperties(second, set);
				EXPECT_EQ(set.hasTimestamp(1), c.stamped);
			}
		}

	// Consecutive runs of slices-per-volume frames; a shorter last run is dropped.
	auto dataset = loadDataset(fixture("qlab", "implicit", "cm"));
	// Slices per volume drops to 4. Ten frames then form the runs 0–3 and 4–7, and frames 8 and 9
	// are dropped, so the second group ends at frame 7.
	dataset->putAndInsertUint32(DcmTag(0x3001, 0x1001, EVR_UL), 4);
	PhilipsQLabIOD iod(*dataset, "1.2.840.113543.6.6.1.3.10002");
	// Default descriptors with only frameIndex set feed the grouping.
	std::vector<FrameDescriptor> ten(10);
	for (int i = 0; i < 10; ++i)
		ten[std::size_t(i)].frameIndex = i;
	FrameGroups const groups = iod.sortAndGroupFrames(ten);
	ASSERT_EQ(groups.size(), 2u);
	EXPECT_EQ(groups[1].back().frameIndex, 7);

	SharedImageSet set;
	// The vendor ultrasound IOD refuses to write, like the Nuclear Medicine IOD above.
	EXPECT_THROW(iod.save(set, 0, 0), std::runtime_error);
	EXPECT_THROW(iod.savePixelData(set, 0, 0), std::runtime_error);
}

} // namespace
} // namespace Vexaluma::Dicom
