/*
 * Builds the inputs and checks for the DICOM export tests: image sets read from a sample CT folder
 * or made in memory, small datasets, and readers of the files a save wrote. WriteFixture sends its
 * settings to a scratch file between SetUp and TearDown, and keeps each read's output in m_outputs
 * so that the raw set pointers it returns stay valid. writeSet and WriteFixture::write drive the
 * write mode of the IO algorithms. writtenFiles, realValuesOf and realValuesAt read the written
 * files back as real values, which largestError compares with rangeValues. RecordingProgress
 * collects task states under a mutex, and HoldTakenIndex installs a hook in
 * ExportDetail::indexTaken for as long as it lives.
 */
#include "ExportSupport.h"

#include "Common/EncapsulatedPixels.h"

#include "Dicom/DicomExport.h"
#include "Dicom/DicomIOAlgorithm.h"
#include "Dicom/DicomIOD.h"

#include <VexalumaFramework/Config/GlobalSettings.h>
#include <VexalumaFramework/Data/DataGroup.h>

#include <VexalumaFramework/Data/Image.h>
#include <VexalumaFramework/Data/SharedImage.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace Vexaluma::Dicom::Test {

std::string ct5nFolder()
{
	return Vexaluma::Test::dataPath("pydicom/test_files/dicomdirtests/98892001/CT5N");
}

std::unique_ptr<SharedImageSet> loadCt5n(TestLoader& loader)
{
	loader.addFolder(ct5nFolder());
	return loader.load();
}

std::unique_ptr<SharedImageSet> makeSet(Data::Modality modality, std::vector<int> const& slicesPerImage, int pixelType)
{
	auto set = std::make_unique<SharedImageSet>();
	// The counter runs across all images rather than restarting per image, so samples increase
	// through the whole set: with 4x3 slices, slice k starts at 12 k.
	int value = 0;
	for (int slices : slicesPerImage)
	{
		// Millimetre spacing, as images loaded with their plane have: the cross-sectional classes take them.
		ImageDescriptor descriptor(pixelType, 4, 3, slices, 1);
		descriptor.setSpacing(Eigen::Vector3d(1.0, 1.0, 1.0), true);
		std::shared_ptr<MemImage> image(MemImage::create(descriptor));
		// Only Int16 images are filled; for other pixel types the cast fails and the pixels stay
		// as MemImage::create left them.
		if (auto* typed = dynamic_cast<TypedImage<short>*>(image.get()))
			for (std::int64_t i = 0; i < std::int64_t(typed->descriptor().numElements()); ++i)
				typed->pointer()[i] = short(value++);
		set->add(std::make_shared<SharedImage>(image));
	}
	set->setModality(modality);
	return set;
}

std::unique_ptr<DcmDataset> tinyDataset(int index)
{
	auto dataset = std::make_unique<DcmDataset>();
	// dcmGenerateUniqueIdentifier writes into this buffer and returns it; 100 chars is room enough
	// for a 64-character UID.
	char uid[100];
	dataset->putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
	// Each call generates a fresh instance UID, so two datasets made with the same index still
	// differ.
	dataset->putAndInsertString(DCM_SOPInstanceUID, dcmGenerateUniqueIdentifier(uid, SITE_INSTANCE_UID_ROOT));
	dataset->putAndInsertString(DCM_InstanceNumber, std::to_string(index).c_str());
	return dataset;
}

std::unique_ptr<DcmDataset> noiseDataset(int size, int frames, unsigned seed)
{
	// The seed also serves as the instance number, so datasets with different seeds get different
	// numbers.
	auto dataset = tinyDataset(int(seed));
	Vexaluma::Test::describeGrey(*dataset, size, size, 16, 12);
	dataset->putAndInsertString(DCM_NumberOfFrames, std::to_string(frames).c_str());
	std::vector<Uint16> pixels(std::size_t(size) * std::size_t(size) * std::size_t(frames));
	std::mt19937 random(seed);
	// The 0x0fff mask keeps each sample within the 12 stored bits given to describeGrey; a fixed
	// seed makes the noise repeatable.
	for (auto& pixel : pixels)
		pixel = Uint16(random() & 0x0fff);
	dataset->putAndInsertUint16Array(DCM_PixelData, pixels.data(), unsigned(pixels.size()));
	return dataset;
}

// The result holds non-owning views: the unique_ptrs keep ownership, so it must not outlive
// `datasets`.
std::vector<DcmDataset*> pointers(std::vector<std::unique_ptr<DcmDataset>> const& datasets)
{
	std::vector<DcmDataset*> result;
	for (auto const& dataset : datasets)
		result.push_back(dataset.get());
	return result;
}

std::vector<std::string> fileNames(std::string const& folder)
{
	std::vector<std::string> names;
	for (auto const& entry : std::filesystem::directory_iterator(folder))
		names.push_back(entry.path().filename().string());
	// Sorting makes the order independent of directory iteration, which the standard leaves
	// unspecified.
	std::sort(names.begin(), names.end());
	return names;
}

std::string transferSyntaxOf(std::string const& file)
{
	std::string const out =
		Vexaluma::Test::runCommand("dcmdump -q -Un +P TransferSyntaxUID " + Vexaluma::Test::shellQuote(file));
	// dcmdump prints the value between brackets. If no '[' is found, find(']', npos) also yields
	// npos, and the result is an empty string.
	auto const open = out.find('[');
	auto const close = out.find(']', open);
	return open == std::string::npos || close == std::string::npos ? std::string()
																   : out.substr(open + 1, close - open - 1);
}

std::vector<std::string> dciodvfyErrors(std::string const& file)
{
	// Standard error is merged so the validator's messages reach the output; a line counts only
	// when it starts with "Error", since rfind at 0 is a prefix test.
	std::string const out = Vexaluma::Test::runCommand("dciodvfy " + Vexaluma::Test::shellQuote(file) + " 2>&1");
	std::vector<std::string> errors;
	std::istringstream lines(out);
	for (std::string line; std::getline(lines, line);)
		if (line.rfind("Error", 0) == 0)
			errors.push_back(line);
	return errors;
}

void WriteFixture::SetUp()
{
	// Settings written during the test land in the scratch folder; TearDown clears the storage
	// file again.
	GlobalSettings::setStorageFile(m_dir.file("settings.json"));
}

void WriteFixture::TearDown()
{
	GlobalSettings::setStorageFile({});
}

std::vector<SharedImageSet*> WriteFixture::read(std::string const& location, bool folder)
{
	std::unique_ptr<DicomIoAlgorithm> reader;
	if (folder)
		reader = std::make_unique<DicomIOAlgorithmFolder>(static_cast<SharedImageSet*>(nullptr), IoAlgorithm::Read);
	else
		reader = std::make_unique<DicomIOAlgorithmFile>(static_cast<SharedImageSet*>(nullptr), IoAlgorithm::Read);
	reader->setLocation(location);
	reader->compute();
	// m_outputs owns the read data; the pointers collected below point into it and stay valid for
	// the fixture's lifetime.
	m_outputs.push_back(reader->takeOutput());
	std::vector<SharedImageSet*> sets;
	DataList const view = m_outputs.back().dataListView();
	for (Data* data : view.data())
	{
		// A group stands for its primary member; data that is neither a group nor an image set is
		// dropped.
		if (auto* group = dynamic_cast<DataGroup*>(data))
			data = group->primary();
		if (auto* set = dynamic_cast<SharedImageSet*>(data))
			sets.push_back(set);
	}
	return sets;
}

int writeSet(SharedImageSet* set, std::string const& location, bool folder, int compression)
{
	std::unique_ptr<DicomIoAlgorithm> writer;
	if (folder)
		writer = std::make_unique<DicomIOAlgorithmFolder>(set, IoAlgorithm::Write);
	else
		writer = std::make_unique<DicomIOAlgorithmFile>(set, IoAlgorithm::Write);
	writer->setLocation(location);
	writer->setCompression(compression);
	writer->compute();
	// A status of 0 means success, as WriteFixture::write expects.
	return writer->status();
}

std::vector<std::string> WriteFixture::write(SharedImageSet* set, std::string const& name, bool folder, int compression)
{
	std::string const target = m_dir.file(name);
	// A non-zero status fails the test but does not stop it; the name is added to the failure
	// message.
	EXPECT_EQ(writeSet(set, target, folder, compression), 0) << name;
	// A folder save of one slice writes that slice under the target's own name.
	if (!folder || std::filesystem::is_regular_file(target))
		return {target};
	std::vector<std::string> files;
	// When the target does not exist at all, an empty list is returned.
	if (!std::filesystem::is_directory(target))
		return files;
	for (auto const& file : fileNames(target))
		files.push_back(target + "/" + file);
	return files;
}

std::vector<Progress::TaskState> RecordingProgress::started() const
{
	std::lock_guard<std::mutex> lock(m_mutex);
	// A copy is returned under the lock, so a test can read while workers are still appending.
	return m_started;
}

std::vector<Progress::TaskState> RecordingProgress::changes() const
{
	std::lock_guard<std::mutex> lock(m_mutex);
	return m_changes;
}

void RecordingProgress::onTaskStarted(TaskState const& state)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	m_started.push_back(state);
}

void RecordingProgress::onTaskChanged(TaskState const& state)
{
	// cancelWhen is evaluated under the lock, but cancel() runs only after the lock is released,
	// so m_mutex is not held while it runs.
	bool cancelNow = false;
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_changes.push_back(state);
		cancelNow = cancelWhen && cancelWhen(state);
	}
	if (cancelNow)
		cancel();
}

HoldTakenIndex::HoldTakenIndex(std::size_t held)
{
	// Every worker calls the hook with the index it took and the shared stop flag; only the held
	// index spins, and all others return at once.
	ExportDetail::indexTaken = [held](std::size_t index, std::atomic<bool> const& stop) {
		if (index != held)
			return;
		// Not a timed wait: the failure of another index sets the flag, whatever the threads' speed.
		while (!stop)
			std::this_thread::yield();
	};
}

HoldTakenIndex::~HoldTakenIndex()
{
	// Clearing the hook lets later exports run without it; the deleted copy operations ensure that
	// only one destructor clears it.
	ExportDetail::indexTaken = nullptr;
}

// The real values of the set, image after image and frame after frame, as float64.
void writeRealValues(SharedImageSet const& set, std::string const& path)
{
	// Each value is stored / scale - shift. With rangeSet's scale 1/slope and shift -intercept,
	// slope 2, intercept -1024 and stored 100 give 100 / 0.5 + -1024 = -824, which equals 100 x 2
	// - 1024.
	std::vector<double> values;
	for (int image = 0; image < set.size(); ++image)
	{
		MemImage const* mem = set.mem(image);
		std::size_t const count = mem->descriptor().numElements();
		for (std::size_t i = 0; i < count; ++i)
		{
			double stored = 0;
			switch (mem->pixelType())
			{
				case PixelType::Int16:
					stored = static_cast<std::int16_t const*>(mem->data())[i];
					break;
				case PixelType::UInt16:
					stored = static_cast<std::uint16_t const*>(mem->data())[i];
					break;
				case PixelType::Int8:
					stored = static_cast<std::int8_t const*>(mem->data())[i];
					break;
				// Pixel types other than the three listed are read as unsigned bytes.
				default:
					stored = static_cast<std::uint8_t const*>(mem->data())[i];
					break;
			}
			values.push_back(stored / mem->descriptor().scale - mem->descriptor().shift);
		}
	}
	// The doubles are written raw, 8 bytes each, in the machine's byte order.
	std::ofstream(path, std::ios::binary)
		.write(reinterpret_cast<char const*>(values.data()), std::streamsize(values.size() * 8));
}


namespace {

// The first sample is the lowest value and the last is the highest, so both ends are reached.
// Between them, (i x 7919) % 2039 scatters the samples over 0..2038, scaled onto the span.
// Example: lowest -1024, highest 3071, i = 1 gives 1802 x 4095 / 2038 = 3620, so the value is
// 2596.
std::int64_t storedAt(RangeSource const& s, std::size_t i, std::size_t count)
{
	if (i == 0)
		return s.lowest;
	if (i + 1 == count)
		return s.highest;
	std::int64_t const span = std::int64_t(s.highest) - s.lowest;
	return s.lowest + std::int64_t((i * 7919u) % 2039u) * span / 2038;
}

} // namespace

std::unique_ptr<SharedImageSet> rangeSet(RangeSource const& s)
{
	auto set = std::make_unique<SharedImageSet>();
	std::shared_ptr<MemImage> image(MemImage::create(ImageDescriptor(s.pixelType, 32, 32, 2, 1)));
	image->setSpacing(Eigen::Vector3d(0.7, 0.7, 2.5), true);
	// Scale 1/slope and shift -intercept invert real = stored x slope + intercept, as
	// writeRealValues reads them back.
	image->setScale(1.0 / s.slope);
	image->setShift(-s.intercept);
	std::size_t const count = image->descriptor().numElements();
	for (std::size_t i = 0; i < count; ++i)
	{
		std::int64_t const value = storedAt(s, i, count);
		if (s.pixelType == PixelType::Int16)
			static_cast<std::int16_t*>(image->data())[i] = std::int16_t(value);
		else
			static_cast<std::uint16_t*>(image->data())[i] = std::uint16_t(value);
	}
	set->add(std::make_shared<SharedImage>(image));
	set->setModality(s.modality);
	return set;
}

std::vector<double> rangeValues(RangeSource const& s)
{
	// This count must match the 32 x 32 x 2 descriptor in rangeSet so that both lists line up
	// element by element.
	std::size_t const count = 32 * 32 * 2;
	std::vector<double> real(count);
	for (std::size_t i = 0; i < count; ++i)
		real[i] = double(storedAt(s, i, count)) * s.slope + s.intercept;
	return real;
}

namespace {

// The fallback is returned when the tag is absent or cannot be read as Float64.
double rescaleIn(DcmItem& item, DcmTagKey const& tag, double fallback)
{
	Float64 value = fallback;
	return item.findAndGetFloat64(tag, value).good() ? value : fallback;
}

} // namespace

std::vector<double> realValuesOf(std::string const& path)
{
	DcmFileFormat file;
	if (file.loadFile(path.c_str()).bad())
		return {};
	DcmDataset& d = *file.getDataset();
	// Converting to uncompressed little endian lets the pixel data be read as 16-bit words; if the
	// conversion fails, the result is empty.
	if (d.chooseRepresentation(EXS_LittleEndianExplicit, nullptr).bad())
		return {};
	Uint16 bitsAllocated = 0, bitsStored = 0, representation = 0, rows = 0, columns = 0;
	Sint32 frames = 1;
	d.findAndGetUint16(DCM_BitsAllocated, bitsAllocated);
	d.findAndGetUint16(DCM_BitsStored, bitsStored);
	d.findAndGetUint16(DCM_PixelRepresentation, representation);
	d.findAndGetUint16(DCM_Rows, rows);
	d.findAndGetUint16(DCM_Columns, columns);
	// A missing NumberOfFrames counts as a single frame.
	if (d.findAndGetSint32(DCM_NumberOfFrames, frames).bad())
		frames = 1;
	DcmElement* element = nullptr;
	Uint16* words = nullptr;
	// Only 16-bit allocated pixel data is handled; anything else yields an empty list.
	if (bitsAllocated != 16 || d.findAndGetElement(DCM_PixelData, element).bad() ||
		element->getUint16Array(words).bad() || !words)
		return {};
	std::size_t const perFrame = std::size_t(rows) * columns;
	std::vector<double> real(perFrame * std::size_t(frames));
	for (Sint32 f = 0; f < frames; ++f)
	{
		// The top-level rescale is the default. Shared functional groups override it, then the
		// frame's own per-frame item, so the most specific statement wins.
		double slope = rescaleIn(d, DCM_RescaleSlope, 1.0);
		double intercept = rescaleIn(d, DCM_RescaleIntercept, 0.0);
		for (auto const& [groups, index] : {std::make_pair(DCM_SharedFunctionalGroupsSequence, 0L),
				 std::make_pair(DCM_PerFrameFunctionalGroupsSequence, long(f))})
		{
			DcmItem* group = nullptr;
			DcmItem* transformation = nullptr;
			if (d.findAndGetSequenceItem(groups, group, index).good() && group &&
				group->findAndGetSequenceItem(DCM_PixelValueTransformationSequence, transformation, 0).good() &&
				transformation)
			{
				slope = rescaleIn(*transformation, DCM_RescaleSlope, 1.0);
				intercept = rescaleIn(*transformation, DCM_RescaleIntercept, 0.0);
			}
		}
		for (std::size_t i = 0; i < perFrame; ++i)
		{
			// Only the low bitsStored bits are kept. With signed representation they are
			// sign-extended: for 12 stored bits, 0x0FFF becomes 4095 - 4096 = -1.
			std::int64_t value = words[std::size_t(f) * perFrame + i] & ((1 << bitsStored) - 1);
			if (representation && value >= (std::int64_t(1) << (bitsStored - 1)))
				value -= std::int64_t(1) << bitsStored;
			real[std::size_t(f) * perFrame + i] = double(value) * slope + intercept;
		}
	}
	return real;
}

std::vector<std::string> writtenFiles(std::string const& location)
{
	// A regular file stands for itself; otherwise the location is read as a folder, in name order.
	if (std::filesystem::is_regular_file(location))
		return {location};
	std::vector<std::string> files;
	for (std::string const& name : fileNames(location))
		files.push_back(location + "/" + name);
	return files;
}

std::vector<double> realValuesAt(std::string const& location)
{
	std::vector<double> real;
	for (std::string const& file : writtenFiles(location))
	{
		std::vector<double> const values = realValuesOf(file);
		// Files are appended in sorted name order, so the values follow the file names.
		real.insert(real.end(), values.begin(), values.end());
	}
	return real;
}

double largestError(std::vector<double> const& real, std::vector<double> const& expected)
{
	// Lists of different sizes give infinity, which fails any tolerance; two empty lists give 0.
	if (real.size() != expected.size())
		return INFINITY;
	double largest = 0;
	for (std::size_t i = 0; i < real.size(); ++i)
		largest = std::max(largest, std::abs(real[i] - expected[i]));
	return largest;
}

} // namespace Vexaluma::Dicom::Test
