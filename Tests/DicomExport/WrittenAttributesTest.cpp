// What the write mode states about the images it writes: slice thickness and spacing as loaded, a whole Image
// Type after lossy compression, a window only where there is one, the MR acquisition of enhanced sources, and
// the modality the storage class names.
#include "ExportSupport.h"

#include "Common/DatasetFile.h"
#include "Common/EncapsulatedPixels.h"

#include "Dicom/DicomIOAlgorithm.h"

#include <VexalumaFramework/Components/DisplayOptions2d.h>
#include <VexalumaFramework/Data/Image.h>
#include <VexalumaFramework/Data/SharedImage.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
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
		char const* reloadedVariant = nullptr; ///< Sequence Variant after the reload; null: that of the source
	};
	std::vector<Case> const cases = {
		{"spin-echo", "SE", "NONE", nullptr, "SPIN", nullptr},
		{"gradient-steady-state", "GR", "SS", nullptr, "GRADIENT", nullptr},
		{"segmented-time-reversed", "GR", "SK\\TRSS", nullptr, "GRADIENT", nullptr},
		{"inversion-recovery", "SE\\IR", "SK", "800", "SPIN", nullptr},
		{"inversion-only", "IR", "NONE", "650", "<absent>", nullptr},
		// The enhanced form states an inversion, which is the preparation, and no T2 preparation: MP is not
		// told apart from the inversion itself.
		{"prepared-inversion", "IR", "MP", "900", "<absent>", nullptr, "NONE"},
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
			if (c.reloadedVariant && std::string(keyword) == "SequenceVariant")
				EXPECT_EQ(valueOf(again, keyword), c.reloadedVariant);
			else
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


// An attribute that the standard lets be US or SS, as a written file holds it.
struct SampleValue
{
	std::string vr; ///< empty: absent
	long value = 0;
};

SampleValue sampleValueOf(DcmItem& item, DcmTagKey const& tag)
{
	DcmElement* element = nullptr;
	if (item.findAndGetElement(tag, element).bad() || !element)
		return {};
	SampleValue read{DcmVR(element->getVR()).getVRName(), 0};
	if (element->getVR() == EVR_SS)
	{
		Sint16 value = 0;
		element->getSint16(value);
		read.value = value;
	}
	else
	{
		Uint16 value = 0;
		element->getUint16(value);
		read.value = value;
	}
	return read;
}

// A written file's real value of a stored one: top-level rescale, else the functional groups'.
double realValueOf(DcmDataset& dataset, long stored)
{
	Float64 slope = 1.0;
	Float64 intercept = 0.0;
	dataset.findAndGetFloat64(DCM_RescaleSlope, slope, 0, OFTrue);
	dataset.findAndGetFloat64(DCM_RescaleIntercept, intercept, 0, OFTrue);
	return double(stored) * slope + intercept;
}

// A save states the padding of its source's samples (Pixel Padding Value, and its Range Limit) in the samples it
// writes: the same real value, in the VR of the written Pixel Representation, in every class it writes, whatever
// VR the source used; Smallest and Largest Image Pixel Value are those of the written samples. A padding that
// the written samples cannot hold is left out with a record, never written wrong.
TEST_F(WrittenAttributes, PixelPaddingIsStatedInTheWrittenSamples)
{
	struct Case
	{
		char const* name;
		char const* modality;
		std::function<void(DcmDataset&)> form; ///< applied to every slice of the tilted series
		double padding; ///< real value
		double limit; ///< real value of the range limit; NaN: none
	};
	double const none = std::nan("");
	auto const withPadding = [](DcmEVR vr, long stored) {
		return [vr, stored](DcmDataset& slice) {
			if (vr == EVR_SS)
				slice.putAndInsertSint16(DcmTag(DCM_PixelPaddingValue, EVR_SS), Sint16(stored));
			else
				slice.putAndInsertUint16(DcmTag(DCM_PixelPaddingValue, EVR_US), Uint16(stored));
		};
	};
	std::vector<Case> const cases = {
		{"unsigned-us", "CT", withPadding(EVR_US, 0), 0.0, none},
		{"unsigned-with-intercept", "CT",
			[&](DcmDataset& slice) {
				slice.putAndInsertString(DCM_RescaleIntercept, "-1024");
				slice.putAndInsertString(DCM_RescaleSlope, "1");
				withPadding(EVR_US, 24)(slice);
			},
			-1000.0, none},
		{"written-as-ss-for-unsigned-samples", "MR", withPadding(EVR_SS, 7), 7.0, none},
		{"signed-with-range-limit", "CT",
			[&](DcmDataset& slice) {
				slice.putAndInsertUint16(DCM_PixelRepresentation, 1);
				slice.putAndInsertString(DCM_RescaleIntercept, "0");
				slice.putAndInsertString(DCM_RescaleSlope, "1");
				slice.putAndInsertSint16(DcmTag(DCM_PixelPaddingValue, EVR_SS), -1000);
				slice.putAndInsertSint16(DcmTag(DCM_PixelPaddingRangeLimit, EVR_SS), -900);
			},
			-1000.0, -900.0},
	};
	auto const check = [&](std::string const& file, double padding, double limit) {
		SCOPED_TRACE(file);
		std::shared_ptr<DcmDataset> written = Vexaluma::Test::loadDataset(file);
		ASSERT_NE(written, nullptr);
		Uint16 representation = 0;
		written->findAndGetUint16(DCM_PixelRepresentation, representation);
		std::string const vr = representation ? "SS" : "US";
		SampleValue const stated = sampleValueOf(*written, DCM_PixelPaddingValue);
		EXPECT_EQ(stated.vr, vr);
		EXPECT_DOUBLE_EQ(realValueOf(*written, stated.value), padding);
		SampleValue const range = sampleValueOf(*written, DCM_PixelPaddingRangeLimit);
		if (std::isnan(limit))
			EXPECT_EQ(range.vr, "");
		else
		{
			EXPECT_EQ(range.vr, vr);
			EXPECT_DOUBLE_EQ(realValueOf(*written, range.value), limit);
		}
		SampleValue const smallest = sampleValueOf(*written, DCM_SmallestImagePixelValue);
		SampleValue const largest = sampleValueOf(*written, DCM_LargestImagePixelValue);
		EXPECT_EQ(smallest.vr, vr);
		EXPECT_EQ(largest.vr, vr);
		// The extremes of the stored samples, which every case writes as 16-bit words.
		DcmElement* pixels = nullptr;
		Uint16* words = nullptr;
		ASSERT_TRUE(written->findAndGetElement(DCM_PixelData, pixels).good());
		ASSERT_TRUE(pixels->getUint16Array(words).good());
		std::size_t const count = pixels->getLength() / 2;
		long low = LONG_MAX;
		long high = LONG_MIN;
		for (std::size_t i = 0; i < count; ++i)
		{
			long const value = representation ? long(Sint16(words[i])) : long(words[i]);
			low = std::min(low, value);
			high = std::max(high, value);
		}
		EXPECT_EQ(smallest.value, low);
		EXPECT_EQ(largest.value, high);
		EXPECT_EQ(join(errorsAbout(file,
					  {"PixelPaddingValue", "PixelPaddingRangeLimit", "SmallestImagePixelValue", "LargestImagePixelValue"})),
			"");
	};

	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		std::string const source = m_dir.file(std::string("padded-") + c.name);
		std::filesystem::create_directories(source);
		for (int i = 0; i < 3; ++i)
		{
			std::unique_ptr<DcmDataset> slice = obliqueSlice(i, c.modality, "5", nullptr);
			c.form(*slice);
			Vexaluma::Test::saveDataset(*slice, source + "/" + std::to_string(i) + ".dcm");
		}
		SharedImageSet* set = readOne(source, true);
		ASSERT_NE(set, nullptr);
		for (std::string const& file : write(set, std::string(c.name) + "-folder", true))
			check(file, c.padding, c.limit);
		check(write(set, std::string(c.name) + ".dcm", false).front(), c.padding, c.limit);
	}

	// A real CT slice of a scanner that pads with -2000, in both saves.
	SharedImageSet* ct = readOne(Vexaluma::Test::dataPath("pydicom/test_files/CT_small.dcm"));
	ASSERT_NE(ct, nullptr);
	check(write(ct, "ct-small-folder", true).front(), -2000.0 * 1.0 - 1024.0, none);
	check(write(ct, "ct-small.dcm", false).front(), -2000.0 * 1.0 - 1024.0, none);

	// Bytes cannot hold a padding of 300: it stays out, and the save says so.
	std::unique_ptr<DcmDataset> bytes = obliqueSlice(0, "CT", "5", nullptr);
	Vexaluma::Test::describeGrey(*bytes, 8, 8, 8, 8);
	std::vector<Uint8> samples(64, 1);
	bytes->putAndInsertUint8Array(DCM_PixelData, samples.data(), samples.size());
	bytes->putAndInsertUint16(DcmTag(DCM_PixelPaddingValue, EVR_US), 300);
	std::string const byteSource = m_dir.file("padded-bytes.dcm");
	Vexaluma::Test::saveDataset(*bytes, byteSource);
	SharedImageSet* byteSet = readOne(byteSource);
	ASSERT_NE(byteSet, nullptr);
	DicomIOAlgorithmFolder writer(byteSet, IoAlgorithm::Write);
	std::vector<std::string> records;
	writer.registerErrorHandler([&](Error const& error) { records.push_back(error.message); });
	std::string const target = m_dir.file("padded-bytes-folder");
	writer.setLocation(target);
	writer.compute();
	EXPECT_EQ(writer.status(), 0);
	std::shared_ptr<DcmDataset> written = Vexaluma::Test::loadDataset(target);
	ASSERT_NE(written, nullptr);
	EXPECT_EQ(sampleValueOf(*written, DCM_PixelPaddingValue).vr, "");
	EXPECT_EQ(std::count_if(records.begin(), records.end(),
				  [](std::string const& text) { return text.find("Pixel Padding Value is not written") == 0; }),
		1);
}

// Writes the set with the write mode and keeps the save's records; the files written.
std::vector<std::string> writeKeepingRecords(
	SharedImageSet* set, std::string const& target, bool folder, int compression, std::vector<std::string>& records)
{
	std::unique_ptr<DicomIoAlgorithm> writer;
	if (folder)
		writer = std::make_unique<DicomIOAlgorithmFolder>(set, IoAlgorithm::Write);
	else
		writer = std::make_unique<DicomIOAlgorithmFile>(set, IoAlgorithm::Write);
	writer->registerErrorHandler([&](Error const& error) { records.push_back(error.message); });
	writer->setLocation(target);
	writer->setCompression(compression);
	writer->compute();
	EXPECT_EQ(writer->status(), 0) << target;
	if (!std::filesystem::is_directory(target))
		return {target};
	std::vector<std::string> files;
	for (auto const& file : fileNames(target))
		files.push_back(target + "/" + file);
	return files;
}

std::size_t paddingLeftOut(std::vector<std::string> const& records)
{
	return std::size_t(std::count_if(records.begin(), records.end(),
		[](std::string const& text) { return text.find("Pixel Padding Value is not written") == 0; }));
}

// A series of three 8 x 8 CT slices (stored 100 i + p), each given its rescale and padding by `form`.
// `form` gives slice i its own rescale and padding.
std::string paddedSeries(
	Vexaluma::Test::ScratchDir& dir, std::string const& name, std::function<void(int, DcmDataset&)> const& form)
{
	std::string const folder = dir.file(name);
	std::filesystem::create_directories(folder);
	for (int i = 0; i < 3; ++i)
	{
		std::unique_ptr<DcmDataset> slice = obliqueSlice(i, "CT", "5", nullptr);
		form(i, *slice);
		Vexaluma::Test::saveDataset(*slice, folder + "/" + std::to_string(i) + ".dcm");
	}
	return folder;
}

// Signed samples with the rescale given and, when given, the padding (pixels 0 and 1 hold it).
void padSlice(DcmDataset& slice, char const* slope, char const* intercept, std::optional<Sint16> padding)
{
	slice.putAndInsertUint16(DCM_PixelRepresentation, 1);
	slice.putAndInsertString(DCM_RescaleSlope, slope);
	slice.putAndInsertString(DCM_RescaleIntercept, intercept);
	if (!padding)
		return;
	slice.putAndInsertSint16(DcmTag(DCM_PixelPaddingValue, EVR_SS), *padding);
	Uint16* words = nullptr;
	DcmElement* pixels = nullptr;
	slice.findAndGetElement(DCM_PixelData, pixels);
	pixels->getUint16Array(words);
	words[0] = Uint16(*padding);
	words[1] = Uint16(*padding);
}

// A save states of its samples only what the samples it wrote hold: an encoding that keeps every sample keeps
// Smallest and Largest Image Pixel Value, Pixel Padding Value and its Range Limit true of the decoded samples; one
// that changes samples (JPEG lossy, near-lossless JPEG-LS, lossy JPEG 2000) leaves all four out, and says so where
// a padding goes, for every dataset of a folder and of one file.
TEST_F(WrittenAttributes, ASaveStatesOfItsSamplesOnlyWhatTheDecodedSamplesHold)
{
	// Signed samples, which the lossy encoders take moved into their range, and unsigned ones, which they take as
	// they are; both pad the real values -1024 to -1023.
	std::vector<char const*> const statements = {
		"PixelPaddingValue", "PixelPaddingRangeLimit", "SmallestImagePixelValue", "LargestImagePixelValue"};
	for (bool const isSigned : {true, false})
		for (int code : {4, 5, 6, 7, 8, 9})
			for (bool folder : {true, false})
			{
				std::string const source =
					paddedSeries(m_dir, isSigned ? "signed" : "unsigned", [&](int, DcmDataset& slice) {
						if (isSigned)
						{
							padSlice(slice, "1", "0", Sint16(-1024));
							slice.putAndInsertSint16(DcmTag(DCM_PixelPaddingRangeLimit, EVR_SS), -1023);
							return;
						}
						slice.putAndInsertString(DCM_RescaleSlope, "1");
						slice.putAndInsertString(DCM_RescaleIntercept, "-1024");
						slice.putAndInsertUint16(DcmTag(DCM_PixelPaddingValue, EVR_US), 0);
						slice.putAndInsertUint16(DcmTag(DCM_PixelPaddingRangeLimit, EVR_US), 1);
					});
				SharedImageSet* set = readOne(source, true);
				ASSERT_NE(set, nullptr);
				std::string const name = std::string(isSigned ? "signed" : "unsigned") + "-code-" +
					std::to_string(code) + (folder ? "-folder" : ".dcm");
				SCOPED_TRACE(name);
				std::vector<std::string> records;
				std::vector<std::string> const files =
					writeKeepingRecords(set, m_dir.file(name), folder, code, records);
				ASSERT_EQ(files.size(), folder ? 3u : 1u);
				bool const lossy = code == 4 || code == 7 || code == 8;
				EXPECT_EQ(paddingLeftOut(records), lossy ? files.size() : 0u);
				for (std::string const& file : files)
				{
					SCOPED_TRACE(file);
					EXPECT_EQ(join(errorsAbout(file, {statements.begin(), statements.end()})), "");
					std::shared_ptr<DcmDataset> written = Vexaluma::Test::loadDataset(file);
					ASSERT_NE(written, nullptr);
					if (lossy)
					{
						for (char const* keyword : statements)
							EXPECT_EQ(valueOf(file, keyword), "<absent>") << keyword;
						continue;
					}
					ASSERT_TRUE(written->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).good());
					Uint16 representation = 0;
					written->findAndGetUint16(DCM_PixelRepresentation, representation);
					DcmElement* pixels = nullptr;
					Uint16* words = nullptr;
					ASSERT_TRUE(written->findAndGetElement(DCM_PixelData, pixels).good());
					ASSERT_TRUE(pixels->getUint16Array(words).good());
					long low = LONG_MAX;
					long high = LONG_MIN;
					for (std::size_t i = 0; i < pixels->getLength() / 2; ++i)
					{
						long const value = representation ? long(Sint16(words[i])) : long(words[i]);
						low = std::min(low, value);
						high = std::max(high, value);
					}
					EXPECT_EQ(sampleValueOf(*written, DCM_SmallestImagePixelValue).value, low);
					EXPECT_EQ(sampleValueOf(*written, DCM_LargestImagePixelValue).value, high);
					EXPECT_DOUBLE_EQ(
						realValueOf(*written, sampleValueOf(*written, DCM_PixelPaddingValue).value), -1024.0);
					EXPECT_DOUBLE_EQ(
						realValueOf(*written, sampleValueOf(*written, DCM_PixelPaddingRangeLimit).value), -1023.0);
				}
			}
}

// Padding is a property of each frame's stored values: a series whose slices pad different real values (another
// slope, or a padding on some slices only) gets no one padding for all of them, in a folder and in one file, and
// the save says so; slices that pad one real value in stored values of their own keep it.
TEST_F(WrittenAttributes, PaddingIsStatedOnlyWhereEverySourceFramePadsTheSameRealValue)
{
	struct Case
	{
		char const* name;
		std::function<void(int, DcmDataset&)> form;
		std::optional<double> padding; ///< the real value stated; none: left out with a record
	};
	std::vector<Case> const cases = {
		{"slopes-differ", [](int i, DcmDataset& slice) { padSlice(slice, i == 1 ? "2" : "1", "0", Sint16(-1000)); },
			std::nullopt},
		{"intercepts-differ",
			[](int i, DcmDataset& slice) { padSlice(slice, "1", i == 2 ? "-24" : "0", Sint16(-1000)); }, std::nullopt},
		{"padding-on-the-first-only",
			[](int i, DcmDataset& slice) {
				padSlice(slice, "1", "0", i == 0 ? std::optional<Sint16>(-1000) : std::nullopt);
			},
			std::nullopt},
		{"padding-on-a-later-only",
			[](int i, DcmDataset& slice) {
				padSlice(slice, "1", "0", i == 2 ? std::optional<Sint16>(-1000) : std::nullopt);
			},
			std::nullopt},
		{"one-real-value-in-other-stored-values",
			[](int i, DcmDataset& slice) {
				padSlice(slice, i == 1 ? "2" : "1", i == 2 ? "-24" : "0",
					Sint16(i == 1    ? -500
							: i == 2 ? -976
									 : -1000));
			},
			-1000.0},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		SharedImageSet* set = readOne(paddedSeries(m_dir, std::string("differing-") + c.name, c.form), true);
		ASSERT_NE(set, nullptr);
		for (bool folder : {true, false})
		{
			std::vector<std::string> records;
			std::vector<std::string> const files = writeKeepingRecords(set,
				m_dir.file(std::string("differing-") + c.name + (folder ? "-folder" : ".dcm")), folder, 0, records);
			ASSERT_FALSE(files.empty());
			EXPECT_EQ(paddingLeftOut(records), c.padding ? 0u : files.size()) << join(records);
			for (std::string const& file : files)
			{
				SCOPED_TRACE(file);
				std::shared_ptr<DcmDataset> written = Vexaluma::Test::loadDataset(file);
				ASSERT_NE(written, nullptr);
				SampleValue const padding = sampleValueOf(*written, DCM_PixelPaddingValue);
				if (!c.padding)
				{
					EXPECT_EQ(padding.vr, "");
					continue;
				}
				ASSERT_NE(padding.vr, "");
				EXPECT_DOUBLE_EQ(realValueOf(*written, padding.value), *c.padding);
			}
		}
	}
}

// The one-file MR save derives each MR modifier from what the source states: the inversion of an inversion
// recovery is its magnetisation preparation (no T2 preparation), flow compensation, partial Fourier with its
// direction and saturation slabs come from Scan Options (in the standard's terms and in one maker's own), and
// a modifier the options do not name was not used. A reload states the options again where it can.
TEST_F(WrittenAttributes, MrModifiersFollowWhatTheSourceStates)
{
	struct Case
	{
		char const* name;
		char const* scanOptions; ///< null: absent
		char const* variant;
		char const* flow;
		char const* flowDirection;
		char const* partialFourier;
		char const* partialDirection;
		char const* presaturation;
		char const* reloaded; ///< Scan Options of the folder save after a reload of the one file ("" empty)
	};
	std::vector<Case> const cases = {
		{"prepared-inversion", nullptr, "MP", "NONE", "<absent>", "NO", "<absent>", "NONE", ""},
		{"empty-options", "", "SK\\MP", "NONE", "<absent>", "NO", "<absent>", "NONE", ""},
		{"flow-partial-saturation", "FC\\PFP\\SAT1", "SP\\MP", "OTHER", "<absent>", "YES", "PHASE", "SLAB",
			"FC\\PFP\\SP"},
		{"partial-frequency-presaturation", "PFF\\SP", "NONE", "NONE", "<absent>", "YES", "FREQUENCY", "SLAB",
			"PFF\\SP"},
		{"both-partial", "PFP\\PFF\\FS", "SK", "NONE", "<absent>", "YES", "COMBINATION", "NONE", "PFP\\PFF"},
		{"flow-axes", "FC_SLICE_AX_GEMS\\FC_FREQ_AX_GEMS", "NONE", "OTHER", "SLICE_AND_FREQ", "NO", "<absent>",
			"NONE", "FC"},
		{"flow-slice-axis", "FC_SLICE_AX_GEMS\\SAT_GEMS", "NONE", "OTHER", "SLICE_SELECT", "NO", "<absent>", "SLAB",
			"FC\\SP"},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		std::string const source = m_dir.file(std::string("modifiers-") + c.name);
		std::filesystem::create_directories(source);
		for (int i = 0; i < 3; ++i)
		{
			std::unique_ptr<DcmDataset> slice = obliqueSlice(i, "MR", "5", nullptr);
			slice->putAndInsertString(DCM_ScanningSequence, "GR\\IR");
			slice->putAndInsertString(DCM_SequenceVariant, c.variant);
			slice->putAndInsertString(DCM_InversionTime, "900");
			if (c.scanOptions)
				slice->putAndInsertString(DCM_ScanOptions, c.scanOptions);
			Vexaluma::Test::saveDataset(*slice, source + "/" + std::to_string(i) + ".dcm");
		}
		SharedImageSet* set = readOne(source, true);
		ASSERT_NE(set, nullptr);
		std::string const folder = write(set, std::string(c.name) + "-folder", true).back();
		EXPECT_EQ(valueOf(folder, "ScanOptions"), c.scanOptions ? c.scanOptions : "");
		std::string const enhanced = write(set, std::string(c.name) + ".dcm", false).front();
		EXPECT_EQ(valueOf(enhanced, "InversionRecovery"), "YES");
		EXPECT_EQ(valueOf(enhanced, "T2Preparation"), "NO");
		EXPECT_EQ(valueOf(enhanced, "FlowCompensation"), c.flow);
		EXPECT_EQ(valueOf(enhanced, "FlowCompensationDirection"), c.flowDirection);
		EXPECT_EQ(valueOf(enhanced, "PartialFourier"), c.partialFourier);
		EXPECT_EQ(valueOf(enhanced, "PartialFourierDirection"), c.partialDirection);
		EXPECT_EQ(valueOf(enhanced, "SpatialPresaturation"), c.presaturation);
		std::vector<std::string> expectedErrors;
		if (std::string(c.flow) != "NONE" && std::string(c.flowDirection) == "<absent>")
			expectedErrors.push_back("FlowCompensationDirection");
		std::vector<std::string> const errors =
			errorsAbout(enhanced, {"InversionRecovery", "T2Preparation", "FlowCompensation", "PartialFourier",
									  "PartialFourierDirection", "SpatialPresaturation", "FlowCompensationDirection"});
		EXPECT_EQ(errors.size(), expectedErrors.size()) << join(errors);

		SharedImageSet* back = readOne(enhanced);
		ASSERT_NE(back, nullptr);
		std::string const again = write(back, std::string(c.name) + "-again", true).back();
		EXPECT_EQ(valueOf(again, "ScanOptions"), c.reloaded);
	}

	// A real scanner's inversion-prepared gradient echo (GR\IR, SP\MP, Scan Options IR), as its maker wrote it
	// but for the identifying UIDs, which the sample's distributor removed.
	std::shared_ptr<DcmDataset> real = Vexaluma::Test::loadDataset(Vexaluma::Test::dataPath("nibabel/decimal_rescale.dcm"));
	ASSERT_NE(real, nullptr);
	real->putAndInsertString(DCM_SOPClassUID, UID_MRImageStorage);
	real->putAndInsertString(DCM_StudyInstanceUID, "1.2.826.0.1.3680043.2.1125.9.22");
	real->putAndInsertString(DCM_SeriesInstanceUID, "1.2.826.0.1.3680043.2.1125.9.23");
	// Three slices of it, 2 mm apart along its normal, for a series the one-file save writes as Enhanced MR.
	Float64 direction[6] = {};
	Float64 origin[3] = {};
	for (unsigned long i = 0; i < 6; ++i)
		ASSERT_TRUE(real->findAndGetFloat64(DCM_ImageOrientationPatient, direction[i], i).good());
	for (unsigned long i = 0; i < 3; ++i)
		ASSERT_TRUE(real->findAndGetFloat64(DCM_ImagePositionPatient, origin[i], i).good());
	Eigen::Vector3d const normal =
		Eigen::Vector3d(direction[0], direction[1], direction[2]).cross(Eigen::Vector3d(direction[3], direction[4], direction[5]));
	std::string const realSource = m_dir.file("real-prepared-source");
	std::filesystem::create_directories(realSource);
	for (int i = 0; i < 3; ++i)
	{
		Eigen::Vector3d const position = Eigen::Vector3d(origin[0], origin[1], origin[2]) + 2.0 * i * normal;
		std::ostringstream text;
		text.precision(10);
		text << position.x() << "\\" << position.y() << "\\" << position.z();
		real->putAndInsertString(DCM_ImagePositionPatient, text.str().c_str());
		real->putAndInsertString(DCM_SOPInstanceUID, ("1.2.826.0.1.3680043.2.1125.9.21." + std::to_string(i)).c_str());
		real->putAndInsertString(DCM_InstanceNumber, std::to_string(i + 1).c_str());
		Vexaluma::Test::saveDataset(*real, realSource + "/" + std::to_string(i) + ".dcm");
	}
	SharedImageSet* realSet = readOne(realSource, true);
	ASSERT_NE(realSet, nullptr);
	std::string const realEnhanced = write(realSet, "real-prepared.dcm", false).front();
	ASSERT_EQ(valueOf(realEnhanced, "SOPClassUID"), UID_EnhancedMRImageStorage);
	EXPECT_EQ(valueOf(realEnhanced, "InversionRecovery"), "YES");
	EXPECT_EQ(valueOf(realEnhanced, "T2Preparation"), "NO");
	EXPECT_EQ(valueOf(realEnhanced, "FlowCompensation"), "NONE");
}

} // namespace
} // namespace Vexaluma::Dicom::Test
