// What the write mode states about the images it writes: slice thickness and spacing as loaded, a whole Image
// Type after lossy compression, a window only where there is one, the MR acquisition of enhanced sources, and
// the modality the storage class names.
#include "ExportSupport.h"

#include "Common/DatasetFile.h"
#include "Common/EncapsulatedPixels.h"

#include <VexalumaFramework/Components/DisplayOptions2d.h>
#include <VexalumaFramework/Data/Image.h>
#include <VexalumaFramework/Data/SharedImage.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <sstream>

namespace Vexaluma::Dicom::Test {
namespace {

using Vexaluma::Test::runCommand;
using Vexaluma::Test::shellQuote;

class WrittenAttributes : public WriteFixture
{
protected:
	WrittenAttributes()
		: WriteFixture("written-attributes")
	{}

	SharedImageSet* readOne(std::string const& location, bool folder = false)
	{
		std::vector<SharedImageSet*> const sets = read(location, folder);
		EXPECT_EQ(sets.size(), 1u) << location;
		return sets.empty() ? nullptr : sets.front();
	}
};

// The text of an attribute wherever it is in the file (first match), "<absent>" when it is nowhere.
std::string valueOf(std::string const& file, char const* keyword)
{
	std::string const out = runCommand("dcmdump -q -Un +P " + std::string(keyword) + " " + shellQuote(file));
	if (out.empty())
		return "<absent>";
	auto const open = out.find('[');
	auto const close = out.find(']', open);
	if (open != std::string::npos && close != std::string::npos && out.find("(no value") == std::string::npos)
		return out.substr(open + 1, close - open - 1);
	return "";
}

// dciodvfy's errors that name one of the attributes.
std::vector<std::string> errorsAbout(std::string const& file, std::vector<std::string> const& attributes)
{
	std::vector<std::string> found;
	for (std::string const& error : dciodvfyErrors(file))
		for (std::string const& attribute : attributes)
			if (error.find("<" + attribute + ">") != std::string::npos)
				found.push_back(error);
	return found;
}

std::string join(std::vector<std::string> const& lines)
{
	std::string text;
	for (auto const& line : lines)
		text += line + "\n";
	return text;
}

// Slice `i` of a tilted series of 8 x 8 slices 6 mm apart, of a body part that has no sides, with Slice
// Thickness and Spacing Between Slices as given (null: absent). An MR slice carries its acquisition.
std::unique_ptr<DcmDataset> obliqueSlice(int i, char const* modality, char const* thickness, char const* spacing)
{
	double const angle = 0.5;
	Eigen::Vector3d const row(1, 0, 0);
	Eigen::Vector3d const column(0, std::cos(angle), std::sin(angle));
	Eigen::Vector3d const normal = row.cross(column);
	std::string const kind(modality);
	char const* const sopClass = kind == "MR" ? UID_MRImageStorage
		: kind == "PT"                        ? UID_PositronEmissionTomographyImageStorage
											  : UID_CTImageStorage;
	auto dataset = std::make_unique<DcmDataset>();
	dataset->putAndInsertString(DCM_SOPClassUID, sopClass);
	dataset->putAndInsertString(DCM_SOPInstanceUID, ("1.2.826.0.1.3680043.2.1125.9.1." + std::to_string(i)).c_str());
	dataset->putAndInsertString(DCM_StudyInstanceUID, "1.2.826.0.1.3680043.2.1125.9.2");
	dataset->putAndInsertString(DCM_SeriesInstanceUID, "1.2.826.0.1.3680043.2.1125.9.3");
	dataset->putAndInsertString(DCM_FrameOfReferenceUID, "1.2.826.0.1.3680043.2.1125.9.4");
	dataset->putAndInsertString(DCM_Modality, modality);
	dataset->putAndInsertString(DCM_PatientName, "Oblique^Series");
	dataset->putAndInsertString(DCM_BodyPartExamined, "BRAIN");
	dataset->putAndInsertString(DCM_InstanceNumber, std::to_string(i + 1).c_str());
	if (thickness)
		dataset->putAndInsertString(DCM_SliceThickness, thickness);
	if (spacing)
		dataset->putAndInsertString(DCM_SpacingBetweenSlices, spacing);
	if (kind == "MR")
	{
		dataset->putAndInsertString(DCM_ScanningSequence, "SE");
		dataset->putAndInsertString(DCM_SequenceVariant, "NONE");
	}
	Eigen::Vector3d const position = Eigen::Vector3d(-20, 10, 30) + 6.0 * i * normal;
	std::ostringstream text;
	text.precision(10);
	text << position.x() << "\\" << position.y() << "\\" << position.z();
	dataset->putAndInsertString(DCM_ImagePositionPatient, text.str().c_str());
	std::ostringstream orientation;
	orientation.precision(10);
	orientation << row.x() << "\\" << row.y() << "\\" << row.z() << "\\" << column.x() << "\\" << column.y() << "\\"
				<< column.z();
	dataset->putAndInsertString(DCM_ImageOrientationPatient, orientation.str().c_str());
	dataset->putAndInsertString(DCM_PixelSpacing, "0.8\\0.8");
	Vexaluma::Test::describeGrey(*dataset, 8, 8, 16, 12);
	std::vector<Uint16> pixels(64);
	for (std::size_t p = 0; p < pixels.size(); ++p)
		pixels[p] = Uint16(100 * i + p);
	dataset->putAndInsertUint16Array(DCM_PixelData, pixels.data(), pixels.size());
	return dataset;
}

// The tilted series of four slices, 5 mm thick; `spacing` adds Spacing Between Slices as scanners write it.
void saveObliqueSeries(std::string const& folder, bool mr, bool spacing)
{
	std::filesystem::create_directories(folder);
	for (int i = 0; i < 4; ++i)
		Vexaluma::Test::saveDataset(*obliqueSlice(i, mr ? "MR" : "CT", "5", spacing ? "6" : nullptr),
			folder + "/" + std::to_string(i) + ".dcm");
}

// Slice Thickness is the thickness the slices were loaded with, also for a series of several slices, and the
// distance between them goes into Spacing Between Slices where the class has that attribute (MR images and the
// pixel measures of enhanced objects), whether the source stated it or it comes from the positions. Where
// nothing was loaded, the spacing stands in for the thickness.
TEST_F(WrittenAttributes, SliceThicknessAsLoadedAndSpacingWhereTheClassHasIt)
{
	struct Case
	{
		char const* name;
		bool mr;
		bool sourceSpacing;
		bool folder;
		bool spacingHasPlace;
	};
	std::vector<Case> const cases = {
		{"mr-folder", true, true, true, true},
		{"mr-folder-from-positions", true, false, true, true},
		{"mr-enhanced", true, true, false, true},
		{"ct-folder", false, true, true, false},
		{"ct-enhanced-from-positions", false, false, false, true},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		std::string const source = m_dir.file(std::string("source-") + c.name);
		saveObliqueSeries(source, c.mr, c.sourceSpacing);
		SharedImageSet* set = readOne(source, true);
		ASSERT_NE(set, nullptr);
		ASSERT_EQ(set->get(0)->descriptor().slices, 4);
		std::vector<std::string> const files = write(set, c.name, c.folder);
		ASSERT_EQ(files.size(), c.folder ? 4u : 1u);
		// Every file of a folder is written alike: the last one stands for them.
		std::string const& file = files.back();
		EXPECT_EQ(valueOf(file, "SliceThickness"), "5");
		std::string const spacing = valueOf(file, "SpacingBetweenSlices");
		if (!c.spacingHasPlace)
			EXPECT_EQ(spacing, "<absent>");
		else if (c.sourceSpacing)
			EXPECT_EQ(spacing, "6");
		else // as exact as the positions it comes from
			EXPECT_NEAR(std::atof(spacing.c_str()), 6.0, 1e-6) << spacing;
		EXPECT_EQ(join(errorsAbout(file, {"SliceThickness", "SpacingBetweenSlices"})), "");
	}

	// A set that was never loaded has no thickness of its own: the spacing between its slices stands in.
	std::unique_ptr<SharedImageSet> made = makeSet(Data::Modality::CT, {3}, PixelType::Int16);
	MemImage* image = made->get(0)->mem();
	image->setSpacing(Eigen::Vector3d(0.5, 0.5, 2.5), true);
	std::vector<std::string> const files = write(made.get(), "made-ct", true);
	ASSERT_EQ(files.size(), 3u);
	EXPECT_EQ(valueOf(files.front(), "SliceThickness"), "2.5");
}

// A single slice reloads with the slice spacing its load took (Spacing Between Slices, else Slice Thickness)
// wherever the class written has a place for the spacing: MR images and the pixel measures of Enhanced CT, Enhanced
// MR and multi-frame secondary captures. CT images and single-frame secondary captures have only the thickness,
// which is the loaded one, or the spacing where none was loaded.
TEST_F(WrittenAttributes, ASingleSliceKeepsItsSpacingWhereTheClassHasAPlace)
{
	struct Source
	{
		char const* name;
		char const* thickness; ///< null: absent
		char const* spacing; ///< null: absent
	};
	std::vector<Source> const sources = {
		{"thickness-and-spacing", "10", "20"},
		{"spacing-only", nullptr, "7.5"},
		{"thickness-only", "5", nullptr},
	};
	struct Class
	{
		char const* modality;
		int images; ///< of one slice each, at one position (two echoes of one slice)
		bool folder;
		char const* sopClass;
		bool spacingHasPlace;
	};
	std::vector<Class> const classes = {
		{"MR", 1, true, UID_MRImageStorage, true},
		{"MR", 2, false, UID_EnhancedMRImageStorage, true},
		{"CT", 1, true, UID_CTImageStorage, false},
		{"CT", 2, false, UID_EnhancedCTImageStorage, true},
		{"PT", 2, false, UID_MultiframeGrayscaleWordSecondaryCaptureImageStorage, true},
		// One slice in one file and the slices of other modalities are secondary captures.
		{"MR", 1, false, UID_SecondaryCaptureImageStorage, false},
		{"PT", 1, true, UID_SecondaryCaptureImageStorage, false},
	};
	for (Source const& source : sources)
		for (Class const& kind : classes)
		{
			std::string const name = std::string(source.name) + "-" + kind.modality + "-" +
				std::to_string(kind.images) + (kind.folder ? "-folder" : "-file");
			SCOPED_TRACE(name);
			std::string const folder = m_dir.file("source-" + name);
			std::filesystem::create_directories(folder);
			for (int i = 0; i < kind.images; ++i)
			{
				std::unique_ptr<DcmDataset> slice = obliqueSlice(i, kind.modality, source.thickness, source.spacing);
				OFString position;
				obliqueSlice(0, kind.modality, nullptr, nullptr)
					->findAndGetOFStringArray(DCM_ImagePositionPatient, position);
				slice->putAndInsertOFStringArray(DCM_ImagePositionPatient, position);
				slice->putAndInsertString(DCM_EchoNumbers, std::to_string(i + 1).c_str());
				Vexaluma::Test::saveDataset(*slice, folder + "/" + std::to_string(i) + ".dcm");
			}
			std::vector<SharedImageSet*> const sets = read(folder, true);
			ASSERT_EQ(sets.size(), 1u);
			SharedImageSet* set = sets.front();
			ASSERT_EQ(set->size(), kind.images);
			double const loaded = set->get(0)->descriptor().spacing.z();
			ASSERT_DOUBLE_EQ(loaded, std::atof(source.spacing ? source.spacing : source.thickness));
			std::vector<std::string> const files = write(set, name, kind.folder);
			ASSERT_EQ(files.size(), kind.folder ? std::size_t(kind.images) : 1u);
			EXPECT_EQ(valueOf(files.front(), "SOPClassUID"), kind.sopClass);
			if (source.thickness)
			{
				EXPECT_EQ(valueOf(files.front(), "SliceThickness"), source.thickness);
			}
			EXPECT_EQ(join(errorsAbout(files.front(), {"SliceThickness", "SpacingBetweenSlices"})), "");
			std::vector<SharedImageSet*> const back =
				read(kind.folder ? m_dir.file(name) : files.front(), kind.folder && kind.images > 1);
			ASSERT_EQ(back.size(), 1u);
			ASSERT_EQ(back.front()->size(), kind.images);
			double const expected = kind.spacingHasPlace || !source.thickness ? loaded : std::atof(source.thickness);
			for (int i = 0; i < kind.images; ++i)
				EXPECT_DOUBLE_EQ(back.front()->get(i)->descriptor().spacing.z(), expected) << "image " << i;
		}
}

// A set of `slices` 16 x 16 unsigned images with a metric spacing, shown with a window when `window` says so.
std::unique_ptr<SharedImageSet> memorySet(Data::Modality modality, int pixelType, int slices, bool window)
{
	auto set = std::make_unique<SharedImageSet>();
	std::shared_ptr<MemImage> image(MemImage::create(ImageDescriptor(pixelType, 16, 16, slices, 1)));
	auto* bytes = static_cast<unsigned char*>(image->data());
	for (std::uint64_t i = 0; i < image->descriptor().byteSize(); ++i)
		bytes[i] = static_cast<unsigned char>((i / 2) % 100);
	image->setSpacing(Eigen::Vector3d(0.5, 0.5, 2.0), true);
	set->add(std::make_shared<SharedImage>(image));
	set->setModality(modality);
	if (window)
	{
		auto display = std::make_unique<DisplayOptions2d>();
		display->setWindow(80);
		display->setLevel(40);
		set->components().add(std::move(display));
	}
	return set;
}

// After lossy JPEG and near-lossless JPEG-LS, Image Type still has the two values it needs: the encoders
// mark the image derived by its first value and keep the others.
TEST_F(WrittenAttributes, ImageTypeStaysWholeAfterLossyCompression)
{
	using M = Data::Modality;
	std::unique_ptr<SharedImageSet> const sc = memorySet(M::NA, PixelType::UInt8, 1, false);
	std::unique_ptr<SharedImageSet> const byteFrames = memorySet(M::NA, PixelType::UInt8, 3, false);
	std::unique_ptr<SharedImageSet> const wordFrames = memorySet(M::NA, PixelType::UInt16, 3, false);
	struct Case
	{
		char const* name;
		SharedImageSet* set;
	};
	std::vector<Case> const cases = {
		{"us", readOne(Vexaluma::Test::pydicomFile("ExplVR_BigEnd.dcm"))},
		{"cr", readOne(Vexaluma::Test::dataPath("pydicom/test_files/dicomdirtests/77654033/CR1/6154"))},
		{"sc", sc.get()},
		{"mf-byte-sc", byteFrames.get()},
		{"mf-word-sc", wordFrames.get()},
	};
	for (Case const& c : cases)
		for (int code : {4, 7})
		{
			SCOPED_TRACE(std::string(c.name) + " " + std::to_string(code));
			ASSERT_NE(c.set, nullptr);
			std::string const file =
				write(c.set, std::string(c.name) + "-" + std::to_string(code), false, code).front();
			EXPECT_EQ(valueOf(file, "ImageType").substr(0, 17), "DERIVED\\SECONDARY");
			EXPECT_EQ(join(errorsAbout(file, {"ImageType"})), "");
		}
}

// An enhanced CT or MR object states a window only where the set has one: the Frame VOI LUT item is never
// written empty. With display options the window goes into the shared functional group.
TEST_F(WrittenAttributes, EnhancedObjectsStateAWindowOnlyWhereThereIsOne)
{
	for (Data::Modality modality : {Data::Modality::CT, Data::Modality::MRI})
		for (bool window : {false, true})
		{
			SCOPED_TRACE(std::to_string(int(modality)) + (window ? " with window" : " without window"));
			std::unique_ptr<SharedImageSet> const set = memorySet(modality, PixelType::UInt16, 3, window);
			std::string const file =
				write(set.get(), "enhanced-" + std::to_string(int(modality)) + "-" + std::to_string(window), false)
					.front();
			EXPECT_EQ(valueOf(file, "WindowCenter"), window ? "40" : "<absent>");
			EXPECT_EQ(valueOf(file, "FrameVOILUTSequence") == "<absent>", !window);
			EXPECT_EQ(join(errorsAbout(file, {"WindowCenter", "WindowWidth", "FrameVOILUTSequence"})), "");
		}
}

// MR images written from an enhanced MR source state its acquisition: a converted series keeps Scanning
// Sequence and Sequence Variant in its unassigned groups, an enhanced one describes the pulse sequence with
// attributes of its own, from which they follow. A source that tells neither is written as secondary captures,
// which do not ask for them.
TEST_F(WrittenAttributes, MrImagesFromEnhancedSourcesKeepTheAcquisition)
{
	// An enhanced MR object of the oblique series, made by the write mode and then given each source's form.
	std::string const series = m_dir.file("mr-series");
	saveObliqueSeries(series, true, true);
	SharedImageSet* set = readOne(series, true);
	ASSERT_NE(set, nullptr);
	std::string const enhanced = write(set, "enhanced.dcm", false).front();

	struct Case
	{
		char const* name;
		std::function<void(DcmDataset&)> form;
		char const* scanning;
		char const* variant;
		char const* sopClass;
	};
	std::vector<Case> const cases = {
		{"legacy-converted",
			[](DcmDataset& dataset) {
				dataset.putAndInsertString(DCM_SOPClassUID, UID_LegacyConvertedEnhancedMRImageStorage);
				DcmItem* shared = nullptr;
				DcmItem* unassigned = nullptr;
				ASSERT_TRUE(dataset.findAndGetSequenceItem(DCM_SharedFunctionalGroupsSequence, shared, 0).good());
				ASSERT_TRUE(
					shared->findOrCreateSequenceItem(DCM_UnassignedSharedConvertedAttributesSequence, unassigned, 0)
						.good());
				unassigned->putAndInsertString(DCM_ScanningSequence, "SE\\IR");
				unassigned->putAndInsertString(DCM_SequenceVariant, "SP");
			},
			"SE\\IR", "SP", UID_MRImageStorage},
		{"enhanced-pulse-sequence",
			[](DcmDataset& dataset) {
				dataset.putAndInsertString(DCM_EchoPulseSequence, "GRADIENT");
				dataset.putAndInsertString(DCM_EchoPlanarPulseSequence, "NO");
				dataset.putAndInsertString(DCM_SegmentedKSpaceTraversal, "PARTIAL");
				dataset.putAndInsertString(DCM_SteadyStatePulseSequence, "NONE");
				// The functional groups hold the modifiers.
				DcmItem* shared = nullptr;
				DcmItem* modifier = nullptr;
				ASSERT_TRUE(dataset.findAndGetSequenceItem(DCM_SharedFunctionalGroupsSequence, shared, 0).good());
				ASSERT_TRUE(shared->findOrCreateSequenceItem(DCM_MRModifierSequence, modifier, 0).good());
				modifier->putAndInsertString(DCM_InversionRecovery, "YES");
				modifier->putAndInsertString(DCM_Spoiling, "RF");
			},
			"GR\\IR", "SK\\SP", UID_MRImageStorage},
		{"enhanced-without-pulse-sequence",
			[](DcmDataset& dataset) {
				for (DcmTagKey const& tag : {DCM_EchoPulseSequence, DCM_EchoPlanarPulseSequence,
						 DCM_SteadyStatePulseSequence, DCM_SegmentedKSpaceTraversal})
					dataset.findAndDeleteElement(tag);
			},
			"<absent>", "<absent>", UID_SecondaryCaptureImageStorage},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		std::shared_ptr<DcmDataset> dataset = Vexaluma::Test::loadDataset(enhanced);
		c.form(*dataset);
		std::string const source = m_dir.file(std::string(c.name) + ".dcm");
		Vexaluma::Test::saveDataset(*dataset, source);
		SharedImageSet* converted = readOne(source);
		ASSERT_NE(converted, nullptr);
		std::vector<std::string> const files = write(converted, c.name, true);
		ASSERT_EQ(files.size(), 4u);
		EXPECT_EQ(valueOf(files.back(), "SOPClassUID"), c.sopClass);
		EXPECT_EQ(valueOf(files.back(), "ScanningSequence"), c.scanning);
		EXPECT_EQ(valueOf(files.back(), "SequenceVariant"), c.variant);
		EXPECT_EQ(join(errorsAbout(files.back(), {"ScanningSequence", "SequenceVariant", "InversionTime"})), "");
	}
}

// The one-file save of an MR series (Enhanced MR) carries what the folder save keeps of its acquisition: the pulse
// sequence that Scanning Sequence and Sequence Variant describe, and the inversion with its time, in the enhanced
// form's own attributes, from which a reload gets them back as the folder road writes them. An inversion whose time
// the source did not state stays out (its time must come with it), and nothing written makes a validation error.
TEST_F(WrittenAttributes, TheOneFileMrSaveCarriesTheAcquisitionTheFolderSaveKeeps)
{
	struct Case
	{
		char const* name;
		char const* scanning;
		char const* variant;
		char const* inversion; ///< null: absent
		char const* echo; ///< Echo Pulse Sequence written
		char const* reloaded; ///< Scanning Sequence after the reload; null: that of the source
	};
	std::vector<Case> const cases = {
		{"spin-echo", "SE", "NONE", nullptr, "SPIN", nullptr},
		{"gradient-steady-state", "GR", "SS", nullptr, "GRADIENT", nullptr},
		{"segmented-time-reversed", "GR", "SK\\TRSS", nullptr, "GRADIENT", nullptr},
		{"inversion-recovery", "SE\\IR", "SK", "800", "SPIN", nullptr},
		{"inversion-only", "IR", "NONE", "650", "<absent>", nullptr},
		{"prepared-inversion", "IR", "MP", "900", "<absent>", nullptr},
		{"echo-planar-both", "SE\\GR\\EP", "NONE", nullptr, "BOTH", nullptr},
		{"inversion-without-time", "SE\\IR", "NONE", nullptr, "SPIN", "SE"},
	};
	auto const load = [&](std::string const& name, Case const* c) -> SharedImageSet* {
		std::string const source = m_dir.file("acquisition-" + name);
		std::filesystem::create_directories(source);
		for (int i = 0; i < 3; ++i)
		{
			std::unique_ptr<DcmDataset> slice = obliqueSlice(i, "MR", "5", nullptr);
			slice->findAndDeleteElement(DCM_ScanningSequence);
			slice->findAndDeleteElement(DCM_SequenceVariant);
			if (c)
			{
				slice->putAndInsertString(DCM_ScanningSequence, c->scanning);
				slice->putAndInsertString(DCM_SequenceVariant, c->variant);
			}
			if (c && c->inversion)
				slice->putAndInsertString(DCM_InversionTime, c->inversion);
			Vexaluma::Test::saveDataset(*slice, source + "/" + std::to_string(i) + ".dcm");
		}
		return readOne(source, true);
	};
	// The same series without an acquisition: what validation says of the enhanced object that knows none.
	SharedImageSet* unknown = load("unknown", nullptr);
	ASSERT_NE(unknown, nullptr);
	std::vector<std::string> const baseline = dciodvfyErrors(write(unknown, "unknown.dcm", false).front());
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		SharedImageSet* set = load(c.name, &c);
		ASSERT_NE(set, nullptr);
		std::string const folder = write(set, std::string(c.name) + "-folder", true).back();
		std::string const enhanced = write(set, std::string(c.name) + ".dcm", false).front();
		ASSERT_EQ(valueOf(enhanced, "SOPClassUID"), UID_EnhancedMRImageStorage);
		EXPECT_EQ(valueOf(enhanced, "EchoPulseSequence"), c.echo);
		for (std::string const& error : dciodvfyErrors(enhanced))
			EXPECT_NE(std::find(baseline.begin(), baseline.end(), error), baseline.end()) << error;
		// Through the enhanced object and back into MR images: what the folder save wrote from the source.
		SharedImageSet* back = readOne(enhanced);
		ASSERT_NE(back, nullptr);
		std::string const again = write(back, std::string(c.name) + "-again", true).back();
		if (c.reloaded)
		{
			EXPECT_EQ(valueOf(again, "ScanningSequence"), c.reloaded);
			continue;
		}
		for (char const* keyword : {"ScanningSequence", "SequenceVariant", "InversionTime"})
			EXPECT_EQ(valueOf(again, keyword), valueOf(folder, keyword)) << keyword;
	}
}

// The Modality written is the one the storage class names: a radiograph, and every frame of an angiogram,
// become CR images with Modality CR, View Position and a Rescale Type; a multi-frame secondary capture, which
// takes any modality, keeps the source's.
TEST_F(WrittenAttributes, ModalityIsTheStorageClassOne)
{
	SharedImageSet* cr = readOne(Vexaluma::Test::dataPath("pydicom/test_files/dicomdirtests/77654033/CR1/6154"));
	ASSERT_NE(cr, nullptr);
	std::string const radiograph = write(cr, "cr.dcm", false).front();
	EXPECT_EQ(valueOf(radiograph, "SOPClassUID"), UID_ComputedRadiographyImageStorage);
	EXPECT_EQ(valueOf(radiograph, "Modality"), "CR");
	EXPECT_EQ(join(dciodvfyErrors(radiograph)), "");

	// Three frames of an angiogram.
	DcmDataset dataset;
	dataset.putAndInsertString(DCM_SOPClassUID, UID_XRayAngiographicImageStorage);
	dataset.putAndInsertString(DCM_SOPInstanceUID, "1.2.826.0.1.3680043.2.1125.9.11");
	dataset.putAndInsertString(DCM_StudyInstanceUID, "1.2.826.0.1.3680043.2.1125.9.12");
	dataset.putAndInsertString(DCM_SeriesInstanceUID, "1.2.826.0.1.3680043.2.1125.9.13");
	dataset.putAndInsertString(DCM_Modality, "XA");
	dataset.putAndInsertString(DCM_NumberOfFrames, "3");
	dataset.putAndInsertUint16(DCM_Rows, 8);
	dataset.putAndInsertUint16(DCM_Columns, 8);
	dataset.putAndInsertUint16(DCM_SamplesPerPixel, 1);
	dataset.putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
	dataset.putAndInsertUint16(DCM_BitsAllocated, 8);
	dataset.putAndInsertUint16(DCM_BitsStored, 8);
	dataset.putAndInsertUint16(DCM_HighBit, 7);
	dataset.putAndInsertUint16(DCM_PixelRepresentation, 0);
	std::vector<Uint8> pixels(3 * 64);
	for (std::size_t p = 0; p < pixels.size(); ++p)
		pixels[p] = Uint8(p);
	dataset.putAndInsertUint8Array(DCM_PixelData, pixels.data(), pixels.size());
	std::string const source = m_dir.file("xa.dcm");
	Vexaluma::Test::saveDataset(dataset, source);
	SharedImageSet* xa = readOne(source);
	ASSERT_NE(xa, nullptr);
	std::vector<std::string> const frames = write(xa, "xa-frames", true);
	ASSERT_EQ(frames.size(), 3u);
	for (std::string const& file : frames)
	{
		EXPECT_EQ(valueOf(file, "SOPClassUID"), UID_ComputedRadiographyImageStorage) << file;
		EXPECT_EQ(valueOf(file, "Modality"), "CR") << file;
		EXPECT_EQ(join(dciodvfyErrors(file)), "") << file;
	}
	std::string const multiFrame = write(xa, "xa.dcm", false).front();
	EXPECT_EQ(valueOf(multiFrame, "SOPClassUID"), UID_MultiframeGrayscaleByteSecondaryCaptureImageStorage);
	EXPECT_EQ(valueOf(multiFrame, "Modality"), "XA");
}

} // namespace
} // namespace Vexaluma::Dicom::Test
