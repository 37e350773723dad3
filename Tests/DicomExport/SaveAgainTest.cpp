// Datasets saved a second time, in another code, through every writer: each save writes the values the datasets
// were made with and states what is true of the samples it writes, whatever an earlier save did to them.
#include "ExportSupport.h"

#include "Common/ScratchDir.h"

#include "Dicom/DicomCodecs.h"
#include "Dicom/DicomExport.h"
#include "Dicom/DicomIOAlgorithm.h"
#include "Dicom/DicomWriter.h"

#include <VexalumaFramework/Data/Image.h>
#include <VexalumaFramework/Data/SharedImage.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>

namespace Vexaluma::Dicom::Test {
namespace {

namespace fs = std::filesystem;
using Vexaluma::Test::ScratchDir;

// What an object states of its samples and of how they were compressed, top level and functional groups alike.
std::string statedOf(std::string const& path)
{
	DcmFileFormat file;
	if (file.loadFile(path.c_str()).bad())
		return "unreadable";
	DcmDataset& d = *file.getDataset();
	std::string text;
	auto add = [&](DcmItem& item, DcmTagKey const& tag) {
		OFString value;
		text += item.findAndGetOFStringArray(tag, value).good() ? std::string(value.c_str()) + "|" : "-|";
	};
	for (DcmTagKey const& tag : {DCM_BitsAllocated, DCM_BitsStored, DCM_HighBit, DCM_PixelRepresentation,
			 DCM_PhotometricInterpretation, DCM_RescaleSlope, DCM_RescaleIntercept, DCM_LossyImageCompression,
			 DCM_LossyImageCompressionRatio, DCM_LossyImageCompressionMethod, DCM_DerivationDescription})
		add(d, tag);
	DcmItem* group = nullptr;
	DcmItem* transformation = nullptr;
	if (d.findAndGetSequenceItem(DCM_SharedFunctionalGroupsSequence, group, 0).good() && group &&
		group->findAndGetSequenceItem(DCM_PixelValueTransformationSequence, transformation, 0).good())
		for (DcmTagKey const& tag : {DCM_RescaleSlope, DCM_RescaleIntercept})
			add(*transformation, tag);
	return text;
}

// One writer that saves the same datasets again in another code.
struct Road
{
	char const* name;
	bool folder;
	// Makes the writer for the set and returns the save of one code into a location (true when it saved).
	std::function<std::function<bool(int, std::string const&)>(SharedImageSet&)> make;
};

std::vector<Road> roads()
{
	auto algorithm = [](bool folder) {
		return [folder](SharedImageSet& set) -> std::function<bool(int, std::string const&)> {
			std::shared_ptr<DicomIoAlgorithm> writer;
			if (folder)
				writer = std::make_shared<DicomIOAlgorithmFolder>(&set, IoAlgorithm::Write);
			else
				writer = std::make_shared<DicomIOAlgorithmFile>(&set, IoAlgorithm::Write);
			return [writer](int code, std::string const& location) {
				writer->setLocation(location);
				writer->setCompression(code);
				writer->compute();
				return writer->status() == 0;
			};
		};
	};
	return {
		{"IO algorithm, one file", false, algorithm(false)},
		{"IO algorithm, folder", true, algorithm(true)},
		{"saveDatasets", true,
			[](SharedImageSet& set) -> std::function<bool(int, std::string const&)> {
				auto records = std::make_shared<Records>();
				auto datasets = std::make_shared<std::vector<std::unique_ptr<DcmDataset>>>(
					exportToDataset(set, records->recorder, ExportFileType::Folder));
				return [records, datasets](int code, std::string const& location) {
					return !datasets->empty() &&
						saveDatasets(pointers(*datasets), Filesystem::Url::fromLocalFile(location), records->recorder,
							Compression(code), 90, "");
				};
			}},
		{"DicomWriter", false,
			[](SharedImageSet& set) -> std::function<bool(int, std::string const&)> {
				auto writer = std::make_shared<DicomWriter>(&set, DicomWriter::File);
				return [writer](int code, std::string const& location) {
					writer->setCompression(DicomWriter::Compression(code));
					return writer->save(location);
				};
			}},
	};
}

// Every ordered pair of codes, on a signed and an unsigned source, through every writer: the second save holds the
// source's real values within what a direct save of its code keeps (exactly for the lossless codes), and states
// what that direct save states (sample layout, rescale, lossy history, derivation).
TEST(SaveAgain, EveryPairOfCodesWritesTheSourceValuesThroughEveryWriter)
{
	registerCodecs();
	ScratchDir scratch("save-again");
	// The first two through every writer; the other kinds (an unsigned 16-bit CT, a word secondary capture, a
	// fractional rescale) through one file of the IO algorithm, where each is a class of its own.
	std::vector<RangeSource> const sources = {
		{"signed CT", Data::Modality::CT, PixelType::Int16, -32768, 32767, 1.0, -1024.0},
		{"unsigned 12-bit MR", Data::Modality::MRI, PixelType::UInt16, 0, 4095, 1.0, 0.0},
		{"unsigned 16-bit CT", Data::Modality::CT, PixelType::UInt16, 0, 65535, 1.0, -1024.0},
		{"word secondary capture", Data::Modality::NA, PixelType::Int16, -2000, 2000, 1.0, 0.0},
		{"fractional rescale", Data::Modality::MRI, PixelType::Int16, -1000, 3000, 0.25, -100.5},
	};
	for (std::size_t k = 0; k < sources.size(); ++k)
	{
		RangeSource const& source = sources[k];
		std::vector<double> const expected = rangeValues(source);
		std::vector<Road> const all = roads();
		for (Road const& road : k < 2 ? all : std::vector<Road>{all.front()})
		{
			SCOPED_TRACE(fmt::format("{}, {}", source.name, road.name));
			std::string const base = fmt::format("{}/{}-{}", scratch.path(), k, road.name);
			auto target = [&](std::string const& what) { return base + "-" + what + (road.folder ? "" : ".dcm"); };
			// What a save of each code into fresh datasets keeps and states.
			std::vector<double> directError(10);
			std::vector<std::string> directStated(10);
			for (int code = 0; code < 10; ++code)
			{
				std::unique_ptr<SharedImageSet> const set = rangeSet(source);
				std::string const location = target(fmt::format("direct{}", code));
				ASSERT_TRUE(road.make(*set)(code, location)) << code;
				directError[code] = largestError(realValuesAt(location), expected);
				directStated[code] = statedOf(writtenFiles(location).front());
				if (isLosslessCompression(Compression(code)))
				{
					EXPECT_EQ(directError[code], 0.0) << code;
				}
			}
			for (int first = 0; first < 10; ++first)
			{
				std::unique_ptr<SharedImageSet> const set = rangeSet(source);
				auto const save = road.make(*set);
				ASSERT_TRUE(save(first, target(fmt::format("first{}", first))));
				for (int second = 0; second < 10; ++second)
				{
					if (second == first)
						continue;
					SCOPED_TRACE(fmt::format("code {} then {}", first, second));
					std::string const location = target(fmt::format("{}-{}", first, second));
					ASSERT_TRUE(save(second, location));
					EXPECT_LE(largestError(realValuesAt(location), expected), directError[second]);
					EXPECT_EQ(statedOf(writtenFiles(location).front()), directStated[second]);
					fs::remove_all(location);
					// And back: the pair the other way round, and the first code before the next pair.
					SCOPED_TRACE(fmt::format("code {} then {}", second, first));
					ASSERT_TRUE(save(first, location));
					EXPECT_LE(largestError(realValuesAt(location), expected), directError[first]);
					EXPECT_EQ(statedOf(writtenFiles(location).front()), directStated[first]);
					fs::remove_all(location);
				}
			}
		}
	}
}

// The ratio of a file's encoded frames as the standard defines Lossy Image Compression Ratio: the frames' size as
// stored (Bits Allocated) over the bytes of their fragments; 0 for native pixel data.
double measuredRatioOf(std::string const& path)
{
	DcmFileFormat file;
	if (file.loadFile(path.c_str()).bad())
		return 0;
	DcmDataset& d = *file.getDataset();
	DcmElement* element = nullptr;
	DcmPixelSequence* sequence = nullptr;
	E_TransferSyntax const syntax = d.getOriginalXfer();
	if (d.findAndGetElement(DCM_PixelData, element).bad() ||
		static_cast<DcmPixelData*>(element)->getEncapsulatedRepresentation(syntax, nullptr, sequence).bad() ||
		!sequence)
		return 0;
	double encoded = 0;
	for (unsigned long i = 1; i < sequence->card(); ++i)
	{
		DcmPixelItem* fragment = nullptr;
		if (sequence->getItem(fragment, i).good() && fragment)
			encoded += fragment->getLength();
	}
	Uint16 bitsAllocated = 0, rows = 0, columns = 0;
	Sint32 frames = 1;
	d.findAndGetUint16(DCM_BitsAllocated, bitsAllocated);
	d.findAndGetUint16(DCM_Rows, rows);
	d.findAndGetUint16(DCM_Columns, columns);
	if (d.findAndGetSint32(DCM_NumberOfFrames, frames).bad())
		frames = 1;
	return double(rows) * columns * frames * bitsAllocated / 8.0 / encoded;
}

std::string valueOf(std::string const& path, DcmTagKey const& tag)
{
	DcmFileFormat file;
	OFString value;
	if (file.loadFile(path.c_str()).bad() || file.getDataset()->findAndGetOFStringArray(tag, value).bad())
		return "-";
	return value.c_str();
}

// A lossy save states the ratio it reached on the bytes it wrote, in Lossy Image Compression Ratio and in its
// Derivation Description alike, whatever ratio was asked for and however many bits the samples use of their words;
// a lossless save of a source without lossy history states none, also after a lossy save of the same datasets.
TEST(SaveAgain, ASaveStatesTheRatioItReachedAndOnlyItsOwnLossyStep)
{
	registerCodecs();
	ScratchDir scratch("save-ratio");
	std::vector<RangeSource> const sources = {
		{"signed CT", Data::Modality::CT, PixelType::Int16, -32768, 32767, 1.0, -1024.0},
		{"unsigned 12-bit MR", Data::Modality::MRI, PixelType::UInt16, 0, 4095, 1.0, 0.0},
	};
	for (RangeSource const& source : sources)
		for (bool const folder : {false, true})
		{
			std::unique_ptr<SharedImageSet> const set = rangeSet(source);
			std::shared_ptr<DicomIoAlgorithm> writer;
			if (folder)
				writer = std::make_shared<DicomIOAlgorithmFolder>(set.get(), IoAlgorithm::Write);
			else
				writer = std::make_shared<DicomIOAlgorithmFile>(set.get(), IoAlgorithm::Write);
			// Every lossy code after a lossless one and every lossless code after a lossy one.
			for (int const code : {4, 9, 7, 6, 8, 5, 8, 1})
			{
				SCOPED_TRACE(fmt::format("{}, {}, code {}", source.name, folder ? "folder" : "one file", code));
				std::string const location = fmt::format("{}/{}{}{}", scratch.path(), code, folder ? "" : ".dcm",
					source.pixelType);
				writer->setLocation(location);
				writer->setCompression(code);
				writer->compute();
				ASSERT_EQ(writer->status(), 0);
				for (std::string const& file : writtenFiles(location))
				{
					std::string const ratios = valueOf(file, DCM_LossyImageCompressionRatio);
					if (isLosslessCompression(Compression(code)))
					{
						EXPECT_NE(valueOf(file, DCM_LossyImageCompression), "01");
						EXPECT_EQ(ratios, "-");
						continue;
					}
					EXPECT_EQ(valueOf(file, DCM_LossyImageCompression), "01");
					ASSERT_EQ(ratios.find('\\'), std::string::npos) << ratios;
					double const measured = measuredRatioOf(file);
					EXPECT_NEAR(std::stod(ratios), measured, measured * 1e-4) << ratios;
					EXPECT_NE(valueOf(file, DCM_DerivationDescription).find(ratios), std::string::npos);
				}
				fs::remove_all(location);
			}
		}
}

} // namespace
} // namespace Vexaluma::Dicom::Test
