// Enhanced multi-frame objects on real data: an Enhanced MR (nibabel's philips_mprage) against pydicom and
// dcm2niix, and a CT series written as one Enhanced CT dataset, checked with pydicom, dcm2niix and dciodvfy.
#include "Dicom/DicomIOD_Enhanced.h"
#include "Dicom/VolumeReconstruction.h"

#include "IodTestDriver.h"
#include "Common/DicomTestSupport.h"

#include <VexalumaFramework/Data/Image.h>
#include <VexalumaFramework/Data/SharedImage.h>
#include <VexalumaFramework/Data/SharedImageSet.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcostrmb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

namespace Vexaluma::Dicom {
namespace {

namespace Driver = Vexaluma::Dicom::Test;
using Vexaluma::Test::loadDataset;
using Vexaluma::Test::nibabelFile;
using Vexaluma::Test::pydicomFile;
using Vexaluma::Test::runCommand;
using Vexaluma::Test::runPython;
using Vexaluma::Test::ScratchDir;
using Vexaluma::Test::serialise;
using Vexaluma::Test::shellQuote;

/// dcm2niix's volume of one DICOM file or folder: sorted dimensions, sorted voxel sizes, and the centre of
/// the volume in patient (LPS) coordinates.
struct NiftiGeometry
{
	std::vector<int> dims;
	std::vector<double> spacing;
	Eigen::Vector3d centre;
};

NiftiGeometry dcm2niixGeometry(std::string const& input)
{
	ScratchDir dir("nifti");
	int rc = -1;
	std::string const log = runCommand(
		"dcm2niix -s y -z n -b n -f vol -o " + shellQuote(dir.path()) + " " + shellQuote(input) + " 2>&1", &rc);
	EXPECT_EQ(rc, 0) << log;
	std::istringstream out(runPython(R"(
import sys, nibabel, numpy
img = nibabel.load(sys.argv[1])
s = img.shape[:3]
c = img.affine @ numpy.array([(s[0] - 1) / 2, (s[1] - 1) / 2, (s[2] - 1) / 2, 1])
print(*sorted(s))
print(*sorted(float(z) for z in img.header.get_zooms()[:3]))
print(repr(-c[0]), repr(-c[1]), repr(c[2]))
)",
		{dir.file("vol.nii")}));
	NiftiGeometry g;
	g.dims.resize(3);
	g.spacing.resize(3);
	out >> g.dims[0] >> g.dims[1] >> g.dims[2] >> g.spacing[0] >> g.spacing[1] >> g.spacing[2] >> g.centre.x() >>
		g.centre.y() >> g.centre.z();
	return g;
}

/// The same, of one group of loaded frames (one image).
NiftiGeometry geometryOf(std::vector<FrameDescriptor> const& group)
{
	NiftiGeometry g;
	ImageDescriptor const& d = group.front().imageDescriptor;
	g.dims = {d.width, d.height, int(group.size())};
	g.spacing = {d.spacing.x(), d.spacing.y(), VolumeReconstruction::computeSliceSpacing(group)};
	std::sort(g.dims.begin(), g.dims.end());
	std::sort(g.spacing.begin(), g.spacing.end());
	g.centre = 0.5 * (group.front().pose.block<3, 1>(0, 3) + group.back().pose.block<3, 1>(0, 3));
	return g;
}

void expectSameGeometry(NiftiGeometry const& ours, NiftiGeometry const& reference, double tolerance)
{
	EXPECT_EQ(ours.dims, reference.dims);
	for (std::size_t i = 0; i < 3; ++i)
		EXPECT_NEAR(ours.spacing[i], reference.spacing[i], tolerance) << i;
	EXPECT_LT((ours.centre - reference.centre).norm(), tolerance)
		<< ours.centre.transpose() << " vs " << reference.centre.transpose();
}

TEST(EnhancedRealData, EnhancedMRMatchesPydicomAndDcm2niix)
{
	std::string const file = nibabelFile("philips_mprage.dcm");

	// pydicom: the frame order of the dimension index values (stable), and each frame's rescale.
	std::istringstream oracle(runPython(R"(
import sys, pydicom
ds = pydicom.dcmread(sys.argv[1], stop_before_pixels=True)
items = ds.PerFrameFunctionalGroupsSequence
dims = [[int(v) for v in it.FrameContentSequence[0].DimensionIndexValues] for it in items]
print(*sorted(range(len(items)), key=lambda i: dims[i]))
for it in items:
    t = it.PixelValueTransformationSequence[0]
    print(repr(float(t.RescaleIntercept)), repr(float(t.RescaleSlope)))
)",
		{file}));
	std::vector<int> expectedOrder;
	{
		std::string line;
		std::getline(oracle, line);
		std::istringstream numbers(line);
		for (int i; numbers >> i;)
			expectedOrder.push_back(i);
	}
	ASSERT_EQ(expectedOrder.size(), 176u);
	std::vector<std::pair<double, double>> rescale(176);
	for (auto& r : rescale)
		oracle >> r.first >> r.second;

	// A dataset as the cache delivers it: already in UTF-8.
	std::shared_ptr<DcmDataset> dataset = loadDataset(file);
	dataset->convertToUTF8();
	std::string const before = serialise(*dataset);

	Driver::TestLoader loader(Driver::iodFactory<EnhancedMultiFrameImageIOD>());
	loader.addDataset(std::make_unique<DcmFileFormat>(dataset.get()), file);
	ASSERT_EQ(serialise(loader.iods().front()->dataset()), before);
	FrameGroups groups = loader.sortAndGroupSeries();
	ASSERT_EQ(groups.size(), 1u) << loader.log().describe();
	ASSERT_EQ(groups[0].size(), 176u);

	// The frames as loadFrames gives them: in dimension order, each with its own rescale.
	std::vector<FrameDescriptor> const frames = loader.iods().front()->loadFrames();
	std::vector<int> order;
	for (auto const& frame : frames)
	{
		order.push_back(frame.frameIndex);
		auto const [intercept, slope] = rescale[std::size_t(frame.frameIndex)];
		EXPECT_NEAR(frame.imageDescriptor.scale, 1.0 / slope, 1e-12 / slope);
		EXPECT_NEAR(frame.imageDescriptor.shift, -intercept, 1e-12);
		EXPECT_TRUE(frame.hasPose);
	}
	EXPECT_EQ(order, expectedOrder);

	expectSameGeometry(geometryOf(groups[0]), dcm2niixGeometry(file), 0.01);

	// One volume of 256 x 256 x 176 (the loader makes the image from the group's first frame).
	EXPECT_EQ(groups[0].front().imageDescriptor.width, 256);
	EXPECT_EQ(groups[0].front().imageDescriptor.height, 256);

	// Reading the dataset changed nothing in it.
	EXPECT_EQ(serialise(loader.iods().front()->dataset()), before);
}

TEST(EnhancedRealData, SegmentationWithoutNumberOfFramesGivesNoFramesAndStaysUnchanged)
{
	std::shared_ptr<DcmDataset> dataset = loadDataset(pydicomFile("liver_1frame.dcm"));
	dataset->convertToUTF8();
	std::string const before = serialise(*dataset);
	EnhancedMultiFrameImageIOD iod(*dataset, "1.2.840.10008.5.1.4.1.1.66.4");
	Driver::ErrorLog log;
	iod.registerErrorHandler(log.handler());
	EXPECT_TRUE(iod.loadFrames().empty());
	EXPECT_EQ(iod.m_perFrameFunctionalGroups.size(), 3u);
	for (auto const& e : log.errors)
		EXPECT_NE(e.tag, TagProxy(0x0028, 0x0008)) << e.message;
	EXPECT_EQ(serialise(*dataset), before);
}

TEST(EnhancedRealData, CTSeriesWrittenAsEnhancedCT)
{
	std::string const folder = pydicomFile("dicomdirtests/98892001/CT5N");
	Driver::TestLoader loader(Driver::iodFactory<VolumetricImageIOD>());
	loader.addFolder(folder);
	std::unique_ptr<SharedImageSet> set = loader.load();
	ASSERT_TRUE(set);
	ASSERT_EQ(set->size(), 1);

	Driver::ErrorLog log;
	auto files = Driver::exportImageSet(
		*set, Driver::iodFactory<EnhancedMultiFrameImageIOD>(), true, "1.2.840.10008.5.1.4.1.1.2.1", log);
	ASSERT_EQ(files.size(), 1u);
	EXPECT_TRUE(log.errors.empty()) << log.describe();
	ScratchDir dir("enhancedct");
	std::string const written = dir.file("ct.dcm");
	ASSERT_TRUE(files[0]->saveFile(written.c_str(), EXS_LittleEndianExplicit).good());

	// pydicom: the frames are the source slices in position order, unchanged.
	int rc = -1;
	std::string const compared = runPython(R"(
import sys, glob, numpy, pydicom
out = pydicom.dcmread(sys.argv[1])
src = sorted((pydicom.dcmread(f) for f in glob.glob(sys.argv[2] + '/*')), key=lambda d: float(d.ImagePositionPatient[2]))
a = out.pixel_array
b = numpy.stack([d.pixel_array for d in src])
print(int(out.NumberOfFrames), a.shape == b.shape and bool((a.astype(numpy.int64) == b.astype(numpy.int64)).all()))
)",
		{written, folder}, &rc);
	EXPECT_EQ(compared, "5 True\n");

	expectSameGeometry(dcm2niixGeometry(written), dcm2niixGeometry(folder), 1e-3);

	// dciodvfy: what remains are the attributes that a converted series cannot know (frame anatomy, irradiation
	// event, content qualification, burned-in annotation, lossy compression history) and the equipment, which
	// the General Equipment extension writes (not run here). Nothing about the attributes written here (image
	// pixel, description, frame types, dimensions, frame content, planes, pixel measures, rescale) is reported.
	std::set<std::string> const expected = {
		"Error - Missing attribute Type 1 Required Element=<FrameAnatomySequence> Module=<FrameAnatomyMacro>",
		"Error - Missing attribute Type 1 Required Element=<IrradiationEventIdentificationSequence> Module=<IrradiationEventIdentificationMacro>",
		"Error - Missing attribute Type 1C Conditional Element=<BurnedInAnnotation> Module=<EnhancedCTImage>",
		"Error - Missing attribute Type 1C Conditional Element=<ContentQualification> Module=<EnhancedCTImage>",
		"Error - Missing attribute Type 1C Conditional Element=<LossyImageCompression> Module=<EnhancedCTImage>",
		"Error - Missing attribute Type 2 Required Element=<Manufacturer> Module=<GeneralEquipment>",
		"Error - Missing attribute Type 1 Required Element=<Manufacturer> Module=<EnhancedGeneralEquipment>",
		"Error - Missing attribute Type 1 Required Element=<ManufacturerModelName> Module=<EnhancedGeneralEquipment>",
		"Error - Missing attribute Type 1 Required Element=<DeviceSerialNumber> Module=<EnhancedGeneralEquipment>",
		"Error - Missing attribute Type 1 Required Element=<SoftwareVersions> Module=<EnhancedGeneralEquipment>",
	};
	std::istringstream lines(runCommand("dciodvfy " + shellQuote(written) + " 2>&1"));
	std::set<std::string> errors;
	for (std::string line; std::getline(lines, line);)
		if (line.rfind("Error", 0) == 0)
			errors.insert(line);
	EXPECT_EQ(errors, expected);
}

} // namespace
} // namespace Vexaluma::Dicom
