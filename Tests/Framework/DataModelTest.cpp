// Data model: image descriptors and images, component lists, image sets (kind, modality, focus, time stamps,
// geometry, clone) and data lists.
#include <VexalumaFramework/Components/AnatomyDataComponent.h>
#include <VexalumaFramework/Components/DisplayOptions2d.h>
#include <VexalumaFramework/Components/ImageInfoDataComponent.h>
#include <VexalumaFramework/Components/RealWorldMappingDataComponent.h>
#include <VexalumaFramework/Data/DataGroup.h>
#include <VexalumaFramework/Data/DataList.h>
#include <VexalumaFramework/Data/PointCloud.h>
#include <VexalumaFramework/Data/SharedImageSet.h>

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

using namespace Vexaluma;

namespace {

// Builds one in-memory image of the given size and sample type, wraps it in a SharedImage and
// gives it a modality. With the defaults, UInt8 and NA, only the slice count matters, as in the
// kind test where image(4, 4, 7) is a seven-slice volume.
std::shared_ptr<SharedImage> image(
	int width, int height, int slices, int pixelType = PixelType::UInt8, Data::Modality modality = Data::Modality::NA)
{
	auto mem = MemImage::create(ImageDescriptor(pixelType, width, height, slices));
	// Ownership of the created image moves into a shared_ptr, so this SharedImage and later
	// sharedMem() callers hold the same samples.
	auto shared = std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(mem)));
	shared->setModality(modality);
	return shared;
}

// The world-to-image matrix of a grid whose first pixel (0, 0, 0) lies at `position`, with unit row direction r,
// unit column direction c and the given descriptor: the inverse of the pose whose translation is the grid centre.
Eigen::Matrix4d worldToImage(
	Eigen::Vector3d const& position, Eigen::Vector3d const& r, Eigen::Vector3d const& c, ImageDescriptor const& d)
{
	// The slice axis is the cross product of row and column. For the sagittal case, (0, 1, 0) x
	// (0, 0, -1) = (-1, 0, 0), so slices advance along -x.
	Eigen::Vector3d const n = r.cross(c);
	Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
	// The rotation's columns are the pixel axes in world space: row, then column, then slice
	// normal.
	pose.block<3, 1>(0, 0) = r;
	pose.block<3, 1>(0, 1) = c;
	pose.block<3, 1>(0, 2) = n;
	// Moves from the first pixel to the grid centre by half the extent along each axis. For the
	// sagittal 4 x 3 x 3 grid at spacing 0.5 x 1 x 2 from (10, 20, 30): (0, 0.75, 0) + (0, 0, -1)
	// + (-2, 0, 0) gives (8, 20.75, 29).
	pose.block<3, 1>(0, 3) = position + r * (d.width - 1) * d.spacing.x() / 2 + c * (d.height - 1) * d.spacing.y() / 2 +
		n * (d.slices - 1) * d.spacing.z() / 2;
	// setMatrix takes world-to-image, so the pose is inverted. Spacing only shapes the translation
	// here; pixelToWorld applies it and the centring itself.
	return pose.inverse();
}

// A minimal component built on the DataComponent template, used to check the template's clone,
// assign and equals.
struct Tagged : DataComponent<Tagged>
{
	std::string id() const override { return "Tagged"; }
	// Equality looks only at value, so a clone whose value is changed to 5 no longer equals its
	// source.
	bool operator==(Tagged const& o) const { return value == o.value; }
	int value = 0;
};

// A component type derived from another: it must never be found as its base type.
struct DerivedInfo : ImageInfoDataComponent
{};

// A temporary component: a clone without images drops it while keeping the other set components.
struct InMemoryOnly : TemporaryDataComponent
{
	// There is nothing to copy, so a clone is a fresh default object.
	std::unique_ptr<DataComponentBase> clone() const override { return std::make_unique<InMemoryOnly>(); }
	// Accepts any component and copies nothing from it.
	bool assign(DataComponentBase const&) override { return true; }
};

} // namespace

TEST(ImageDescriptorTest, SizesAreSixtyFourBitAndTypeSizesFollowTheGlCodes)
{
	// 4096 x 4096 x 600 slices x 3 channels of 16-bit samples: 60 GB, far beyond 32 bits.
	ImageDescriptor const big(PixelType::UInt16, 4096, 4096, 600, 3);
	// 4096 * 4096 * 600 * 3 = 30198988800 elements; at 2 bytes each that is the byte size below.
	EXPECT_EQ(big.numElements(), 30198988800ull);
	EXPECT_EQ(big.byteSize(), 60397977600ull);
	EXPECT_TRUE(big.isValid());
	// A negative slice count gives 0 bytes, not a huge unsigned product.
	EXPECT_EQ(ImageDescriptor(PixelType::UInt8, 4096, 4096, -600).byteSize(), 0u);

	struct Case
	{
		int code;
		int size;
		bool isSigned;
		bool isInteger;
	};
	// Twelve consecutive codes with their sample size, signedness and integer flag as expected
	// values. Sizes are not all powers of two: 5128 is 3 bytes, 5130 is 8.
	Case const cases[] = {{5120, 1, true, true}, {5121, 1, false, true}, {5122, 2, true, true}, {5123, 2, false, true},
		{5124, 4, true, true}, {5125, 4, false, true}, {5126, 4, true, false}, {5127, 2, false, false},
		{5128, 3, false, false}, {5129, 4, false, false}, {5130, 8, true, false}, {5131, 2, true, false}};
	for (auto const& c : cases)
	{
		// A 2 x 2 x 1 grid, so the byte size is always 4 samples times the type size; 5130 gives
		// 32.
		ImageDescriptor const d(c.code, 2, 2, 1);
		EXPECT_EQ(d.typeSize(), c.size) << c.code;
		EXPECT_EQ(d.isSigned(), c.isSigned) << c.code;
		EXPECT_EQ(d.isInteger(), c.isInteger) << c.code;
		EXPECT_EQ(d.byteSize(), 4u * c.size) << c.code;
		// Only types with a sample type in C++ have memory images.
		EXPECT_EQ(MemImage::create(d) != nullptr, c.code <= 5126 || c.code == 5130) << c.code;
	}
	// 5119 lies just below the table's first code and is rejected.
	EXPECT_FALSE(ImageDescriptor(5119, 2, 2, 1).isValid());
	// A zero height makes the descriptor invalid, and a zero width makes create return null.
	EXPECT_FALSE(ImageDescriptor(5121, 2, 0, 1).isValid());
	EXPECT_EQ(MemImage::create(ImageDescriptor(5121, 0, 2, 1)), nullptr);
}

TEST(ImageTest, SamplesConvertWithRoundingAndClampingAndSliceViewsShareMemory)
{
	// 3 x 2 pixels in each of 4 slices: 6 samples per slice, 24 in all, all 0.
	auto img = TypedImage<unsigned char>::zeros(3, 2, 4);
	ASSERT_TRUE(img);
	struct Case
	{
		double in;
		double out;
	};
	// Doubles are rounded to nearest, then clamped to 0..255. NaN and -infinity both store 0, e.g.
	// 2.6 becomes 3 and 300 becomes 255.
	Case const cases[] = {{300.0, 255.0}, {-5.0, 0.0}, {2.6, 3.0}, {2.4, 2.0}, {std::nan(""), 0.0},
		{-std::numeric_limits<double>::infinity(), 0.0}};
	for (auto const& c : cases)
	{
		img->setValueDouble(0, c.in);
		EXPECT_EQ(img->valueDouble(0), c.out) << c.in;
	}
	img->setValueDouble(1000, 7.0); // outside: ignored
	// Reading outside the image returns 0 rather than the 7 that was ignored.
	EXPECT_EQ(img->valueDouble(1000), 0.0);

	// Slice 2 covers image samples 12 to 17.
	std::unique_ptr<TypedImage<unsigned char>> view = img->getSliceView(2);
	ASSERT_TRUE(view);
	EXPECT_EQ(view->slices(), 1);
	view->pointer()[5] = 77; // last pixel of slice 2
	// Slice 2 starts at 2 * 6 = 12, so its sixth sample is image sample 17.
	EXPECT_EQ(img->value(2 * 6 + 5), 77);
	// Valid slices are 0 to 3, so one past the end and a negative index give no view.
	EXPECT_EQ(img->getSliceView(4), nullptr);
	EXPECT_EQ(img->getSliceView(-1), nullptr);
	img.reset(); // the view keeps the memory alive
	EXPECT_EQ(view->value(5), 77);

	auto floats = TypedImage<float>::zeros(2, 2);
	floats->setValueDouble(3, -1.5);
	// The clone owns its own samples: filling the source with 9 afterwards leaves the copy's -1.5,
	// and it keeps the Float pixel type.
	std::unique_ptr<MemImage> copy = floats->clone();
	floats->fill(9.0f);
	EXPECT_EQ(copy->valueDouble(3), -1.5);
	EXPECT_EQ(copy->descriptor().pixelType, PixelType::Float);
}

namespace {

using Range = std::pair<double, double>;

// The value range of an image of one row holding `samples`, over `count` samples from `first`.
template <class T>
Range rangeOfRow(std::vector<T> const& samples, std::uint64_t first = 0,
	std::uint64_t count = std::numeric_limits<std::uint64_t>::max())
{
	// One row as wide as the sample list; the samples are copied straight into its memory.
	auto row = TypedImage<T>::zeros(int(samples.size()), 1);
	std::copy(samples.begin(), samples.end(), row->pointer());
	// The default count of the uint64 maximum means up to the end of the row.
	return row->valueRange(first, count);
}

} // namespace

TEST(ImageTest, ValueRangeOfEveryTypeLeavesNanOutAndStaysInsideTheImage)
{
	double const inf = std::numeric_limits<double>::infinity();
	float const nan = std::numeric_limits<float>::quiet_NaN();
	// The result when no sample counts, whether the range is empty or all NaN: minimum +inf,
	// maximum -inf.
	Range const none{inf, -inf};
	struct Case
	{
		char const* what;
		Range got;
		Range expected;
	};
	// NaN is skipped but infinities count. The count is cut at the image end, e.g. 2, 1000 over
	// {0, 9, 1, 5} gives 1..5. In the case where first is the uint64 maximum, first + count would
	// wrap around, yet an empty range is expected.
	Case const cases[] = {
		{"int8 extremes", rangeOfRow<signed char>({5, -128, 127, 0}), {-128, 127}},
		{"uint8 extremes", rangeOfRow<unsigned char>({7, 255, 0, 3}), {0, 255}},
		{"int16", rangeOfRow<short>({-3, -32768, 32767, 12}), {-32768, 32767}},
		{"uint16", rangeOfRow<unsigned short>({65535, 9, 400}), {9, 65535}},
		{"int32", rangeOfRow<int>({-2147483647 - 1, -1, 2147483647}), {-2147483648.0, 2147483647.0}},
		{"uint32", rangeOfRow<unsigned>({4294967295u, 1u}), {1, 4294967295.0}},
		{"one negative sample", rangeOfRow<short>({-7}), {-7, -7}},
		{"float with NaN", rangeOfRow<float>({nan, -2.5f, nan, 1e30f}), {-2.5, double(1e30f)}},
		{"double, NaN first", rangeOfRow<double>({double(nan), 3, -1e300}), {-1e300, 3}},
		{"all NaN", rangeOfRow<float>({nan, nan, nan}), none},
		{"both infinities", rangeOfRow<float>({float(inf), 0.f, -float(inf)}), {-inf, inf}},
		{"only +inf", rangeOfRow<double>({inf, inf}), {inf, inf}},
		{"only -inf", rangeOfRow<float>({-float(inf)}), {-inf, -inf}},
		{"sub-range", rangeOfRow<short>({-9, 4, 2, 8, -20}, 1, 3), {2, 8}},
		{"count beyond the end", rangeOfRow<unsigned char>({0, 9, 1, 5}, 2, 1000), {1, 5}},
		{"first at the end", rangeOfRow<int>({1, 2}, 2, 1), none},
		{"first far beyond the end", rangeOfRow<double>({1}, std::numeric_limits<std::uint64_t>::max()), none},
		{"no samples", rangeOfRow<int>({1, 2}, 0, 0), none},
	};
	for (Case const& c : cases)
	{
		// Exact comparison holds because every expected value, infinities included, converts to
		// double without loss.
		EXPECT_EQ(c.got.first, c.expected.first) << c.what;
		EXPECT_EQ(c.got.second, c.expected.second) << c.what;
	}
}

TEST(ImageTest, ValueRangeOfALargeImageFindsExtremesInItsLastPart)
{
	// Enough samples to be scanned in several parts at once (where the machine has the cores).
	auto big = TypedImage<unsigned short>::zeros(4096, 2100);
	ASSERT_TRUE(big);
	std::uint64_t const n = big->numElements();
	big->fill(1000);
	big->setValue(std::size_t(n - 1), 60000);
	big->setValue(std::size_t(n - 2), 3);
	EXPECT_EQ(big->valueRange(), Range(3, 60000));
	// Leaving out the last two samples leaves only the fill value.
	EXPECT_EQ(big->valueRange(0, n - 2), Range(1000, 1000));
	// From n - 2 to the end covers exactly the two planted extremes.
	EXPECT_EQ(big->valueRange(n - 2), Range(3, 60000));
	big->setValue(0, 2);
	EXPECT_EQ(big->valueRange(), Range(2, 60000));
	// A count of n from index 1 runs past the end and is cut there, so sample 0's 2 is not seen.
	EXPECT_EQ(big->valueRange(1, n), Range(3, 60000));
}

TEST(ComponentsTest, DisplayWindowCoversTheRealValueRangeOfTheFocusImage)
{
	struct Case
	{
		char const* what;
		std::shared_ptr<MemImage> mem;
		double scale;
		double shift;
		double window;
		double level;
	};
	// Makes a one-row short image of the given stored values; each case gets fresh memory for its
	// own scale and shift.
	auto shorts = [](std::vector<short> const& values) {
		std::shared_ptr<MemImage> mem = TypedImage<short>::zeros(int(values.size()), 1);
		for (std::size_t i = 0; i < values.size(); ++i)
			mem->setValueDouble(i, values[i]);
		return mem;
	};
	// The NaN comes first, so the window must skip it rather than start from it.
	std::shared_ptr<MemImage> floats = TypedImage<float>::zeros(3, 1);
	floats->setValueDouble(0, std::nan(""));
	floats->setValueDouble(1, 2.0);
	floats->setValueDouble(2, 6.0);
	// The window is the width of the real range and the level is its middle. With a scale of -1,
	// stored -3..7 become real 3..-7, so the range is -7..3: window 10, level -2. A range of zero
	// width keeps window 1 and level 0.5.
	Case const cases[] = {
		// real = stored / scale - shift: stored -3 .. 7 are real -16 .. 4
		{"rescaled", shorts({-3, 7, 1}), 0.5, 10, 20, -6},
		{"negative scale turns the range", shorts({-3, 7, 1}), -1, 0, 10, -2},
		{"NaN left out", floats, 1, 0, 4, 4},
		{"a single value keeps the defaults", shorts({5, 5}), 1, 0, 1, 0.5},
	};
	for (Case const& c : cases)
	{
		// Scale and shift are set on the memory image before the set is built, so the options see
		// the real values.
		c.mem->setScale(c.scale);
		c.mem->setShift(c.shift);
		SharedImageSet set;
		set.add(std::make_shared<SharedImage>(c.mem));
		DisplayOptions2d const options(&set);
		EXPECT_DOUBLE_EQ(options.window(), c.window) << c.what;
		EXPECT_DOUBLE_EQ(options.level(), c.level) << c.what;
	}
}

TEST(DataComponentListTest, LookupIsByExactTypeAndAddReplacesOrAppends)
{
	DataComponentList list;
	int changes = 0;
	// The expected count of 4 matches the four calls below that add a component or create one.
	list.signalChanged.connect([&changes] { ++changes; });

	auto derived = std::make_unique<DerivedInfo>();
	derived->patientID = "derived";
	list.add(std::move(derived));
	// The derived component does not count as an ImageInfoDataComponent: a new one is created and appended.
	EXPECT_EQ(list.get<ImageInfoDataComponent>(), nullptr);
	// No exact match exists, so a default component is appended after the derived one; the second
	// call returns the same object.
	ImageInfoDataComponent& info = list.getOrCreate<ImageInfoDataComponent>();
	EXPECT_EQ(info.patientID, "");
	EXPECT_EQ(&list.getOrCreate<ImageInfoDataComponent>(), &info);
	ASSERT_EQ(list.size(), 2u);
	EXPECT_EQ(list.at(1), &info);

	auto tagged = std::make_unique<Tagged>();
	tagged->value = 1;
	// add returns the component as stored in the list, which the later clone and removal use.
	Tagged& first = list.add(std::move(tagged));
	EXPECT_EQ(list.size(), 3u);

	// A second component of an existing type replaces the contents of the listed one, which keeps its place.
	auto replacement = std::make_unique<ImageInfoDataComponent>();
	replacement->patientID = "P-2";
	ImageInfoDataComponent& kept = list.add(std::move(replacement));
	EXPECT_EQ(&kept, &info);
	EXPECT_EQ(info.patientID, "P-2");
	EXPECT_EQ(list.size(), 3u);
	EXPECT_EQ(list.at(1), &info);
	EXPECT_EQ(changes, 4);

	// clone/assign/equals of the component template.
	std::unique_ptr<DataComponentBase> copy = first.clone();
	EXPECT_TRUE(copy->equals(first));
	// The clone of a Tagged is a Tagged, so the cast reaches its value.
	static_cast<Tagged&>(*copy).value = 5;
	EXPECT_FALSE(copy->equals(first));
	EXPECT_TRUE(first.assign(*copy));
	EXPECT_EQ(first.value, 5);
	// A component of another type is neither assigned nor equal, and the value stays 5.
	EXPECT_FALSE(first.assign(info));
	EXPECT_FALSE(first.equals(info));

	// The first removal finds the pointer; after that it is no longer listed, so the second
	// returns false.
	EXPECT_TRUE(list.remove(&first));
	EXPECT_FALSE(list.remove(&first));
	EXPECT_EQ(list.get<Tagged>(), nullptr);
}

// Every road to an image's samples reaches the same samples for as long as the image lives: a pointer that mem()
// gave before other calls, img(), the const reader, sharedMem(), a slice view and a second SharedImage over them
// all see a write made through any one of them; a view of a caller's buffer works on that buffer.
TEST(SharedImageTest, MemAliasesTheImagesSamplesForTheImagesLife)
{
	// 4 x 3 pixels in 2 slices of 16-bit samples, 24 samples in all.
	auto const shared = image(4, 3, 2, PixelType::Int16);
	MemImage* const held = shared->mem();
	// Confirms that the memory behind an Int16 image has the 16-bit sample type, so typed access
	// and the slice view are possible.
	auto* typed = dynamic_cast<TypedImage<std::int16_t>*>(held);
	ASSERT_NE(typed, nullptr);
	// Slice 1 starts at sample 12, so its sample 1 is image sample 13.
	std::unique_ptr<TypedImage<std::int16_t>> const slice = typed->getSliceView(1);
	// A second SharedImage over the same memory image, not a copy of it.
	SharedImage const second(shared->sharedMem());
	std::shared_ptr<MemImage> const fromShared = shared->sharedMem();

	// Calls between taking the pointer and writing through it change nothing of where the samples are.
	EXPECT_EQ(shared->mem(), held);
	EXPECT_EQ(shared->img(), held);
	EXPECT_EQ(static_cast<SharedImage const&>(*shared).mem(), held);
	EXPECT_EQ(fromShared.get(), held);
	EXPECT_EQ(second.mem(), held);

	std::size_t const sliceSamples = 4 * 3;
	auto* samples = static_cast<std::int16_t*>(held->data());
	struct Write
	{
		char const* through;
		std::function<void(std::int16_t)> write; // sets sample sliceSamples + 1 (in slice 1)
	};
	std::vector<Write> const writes = {
		{"held mem() pointer", [&](std::int16_t v) { samples[sliceSamples + 1] = v; }},
		{"img()", [&](std::int16_t v) { static_cast<MemImage*>(shared->img())->setValueDouble(sliceSamples + 1, v); }},
		{"sharedMem()", [&](std::int16_t v) { fromShared->setValueDouble(sliceSamples + 1, v); }},
		{"slice view", [&](std::int16_t v) { slice->setValue(1, v); }},
		{"second SharedImage",
			[&](std::int16_t v) {
				static_cast<std::int16_t*>(const_cast<MemImage*>(second.mem())->data())[sliceSamples + 1] = v;
			}},
	};
	// Each write stores a new value from 101 to 105, so a value left by an earlier write cannot
	// pass the checks.
	std::int16_t value = 100;
	for (Write const& write : writes)
	{
		SCOPED_TRACE(write.through);
		write.write(++value);
		EXPECT_EQ(samples[sliceSamples + 1], value);
		EXPECT_EQ(typed->value(sliceSamples + 1), value);
		EXPECT_EQ(slice->value(1), value);
		EXPECT_EQ(static_cast<SharedImage const&>(*shared).mem()->valueDouble(sliceSamples + 1), value);
		EXPECT_EQ(second.mem()->valueDouble(sliceSamples + 1), value);
	}

	// Twelve samples, enough for a 4 x 3 x 1 grid. The buffer is declared before the view, so it
	// outlives it.
	std::vector<std::int16_t> buffer(12, 3);
	SharedImage view(
		std::make_shared<TypedImage<std::int16_t>>(ImageDescriptor(PixelType::Int16, 4, 3, 1), buffer.data()));
	// data() is the buffer's own address, so the image wraps the buffer rather than copying it.
	EXPECT_EQ(view.mem()->data(), buffer.data());
	view.mem()->setValueDouble(5, -7);
	EXPECT_EQ(buffer[5], -7);
}

TEST(SharedImageSetTest, KindFollowsImagesAndSlices)
{
	struct Case
	{
		std::vector<int> slices; // one entry per image
		Data::Kind kind;
	};
	// No images gives Unknown. One image gives Image or Volume by its slice count. Several images
	// give ImageSet only when every one has a single slice; one multi-slice image among them, as
	// in {1, 7}, makes a VolumeSet.
	Case const cases[] = {{{}, Data::Kind::Unknown}, {{1}, Data::Kind::Image}, {{7}, Data::Kind::Volume},
		{{1, 1, 1}, Data::Kind::ImageSet}, {{7, 7}, Data::Kind::VolumeSet}, {{1, 7}, Data::Kind::VolumeSet}};
	for (auto const& c : cases)
	{
		SharedImageSet set;
		for (int s : c.slices)
			set.add(image(4, 4, s));
		EXPECT_EQ(set.kind(), c.kind) << c.slices.size() << " images";
	}
}

TEST(SharedImageSetTest, ModalityFocusAndTimeStamps)
{
	SharedImageSet set;
	// An empty set has no focus, so index -1 finds no image.
	EXPECT_EQ(set.get(-1), nullptr);
	EXPECT_EQ(set.modality(), Data::Modality::NA);
	EXPECT_EQ(set.selection().focus(), -1);

	set.add(image(2, 2, 1, PixelType::Int16, Data::Modality::MRI));
	set.add(image(2, 2, 1, PixelType::Int16, Data::Modality::CT));
	set.add(image(2, 2, 1, PixelType::Int16, Data::Modality::CT));
	// The first image added becomes the focus.
	EXPECT_EQ(set.selection().focus(), 0);
	// Index -1 stands for the focus image, here image 0.
	EXPECT_EQ(set.get(-1), set.get(0));
	EXPECT_EQ(set.mem(-1), set.get(0)->mem());
	// Only indices 0 to 2 exist.
	EXPECT_EQ(set.get(3), nullptr);
	// Without a modality of its own, the set reports its focus image's.
	EXPECT_EQ(set.modality(), Data::Modality::MRI);
	set.selection().setFocus(2);
	EXPECT_EQ(set.modality(), Data::Modality::CT);

	// Time stamps are seconds per image; removing an image moves the later ones down, with the focus.
	set.setTimestamp(0, 0.0);
	set.setTimestamp(1, 1.5);
	set.setTimestamp(2, 3.0);
	// Setting a time stamp for a missing image records nothing.
	set.setTimestamp(9, 99.0); // no such image: ignored
	EXPECT_FALSE(set.hasTimestamp(9));
	// The image stamped 3.0 moves from index 2 to 1, and the focus follows it from 2 to 1.
	set.remove(1);
	ASSERT_EQ(set.size(), 2);
	EXPECT_EQ(set.timestamp(1), 3.0);
	EXPECT_EQ(set.selection().focus(), 1);
	// Per-image components move with the images: one list for each of the 2 remaining images.
	EXPECT_EQ(set.elementwiseComponents().size(), 2);

	// A modality set on the set wins, reaches every image and images added later.
	set.setModality(Data::Modality::Label);
	// This image is added with modality NA but takes the set's Label.
	set.add(image(2, 2, 1));
	EXPECT_EQ(set.modality(), Data::Modality::Label);
	EXPECT_EQ(set.get(0)->modality(), Data::Modality::Label);
	EXPECT_EQ(set.get(2)->modality(), Data::Modality::Label);
	EXPECT_EQ(set.elementwiseComponents().size(), 3);

	// Clearing drops the focus back to -1, and with no images the kind is Unknown.
	set.clear();
	EXPECT_EQ(set.selection().focus(), -1);
	EXPECT_EQ(set.kind(), Data::Kind::Unknown);
}

TEST(SharedImageSetTest, PixelToWorldUsesTheWorldToImageMatrixAndACentredGrid)
{
	EXPECT_EQ(SharedImageSet().matrixConvention(), 0);

	// Axial: orientation 1\0\0\0\1\0, position 10\20\30, 512 x 256 pixels of 0.5 x 1.0 mm.
	// The pose's translation is the grid centre (10 + 511 * 0.5 / 2, 20 + 255 * 1.0 / 2, 30).
	auto axial = image(512, 256, 1);
	axial->mem()->setSpacing(Eigen::Vector3d(0.5, 1.0, 1.0), true);
	Eigen::Matrix4d const m = worldToImage({10, 20, 30}, {1, 0, 0}, {0, 1, 0}, axial->descriptor());
	// The pose's translation is the grid centre computed in worldToImage.
	EXPECT_TRUE((m.inverse().block<3, 1>(0, 3).isApprox(Eigen::Vector3d(137.75, 147.5, 30))));
	axial->setMatrix(m);
	EXPECT_TRUE(axial->pixelToWorld({0, 0, 0}).isApprox(Eigen::Vector3d(10, 20, 30)));
	// The last pixel lies 511 * 0.5 = 255.5 and 255 * 1.0 = 255 from the first: (265.5, 275, 30).
	EXPECT_TRUE(axial->pixelToWorld({511, 255, 0}).isApprox(Eigen::Vector3d(265.5, 275, 30)));
	// The centre falls halfway between the two middle pixels on each in-plane axis.
	EXPECT_TRUE(axial->worldToPixel({137.75, 147.5, 30}).isApprox(Eigen::Vector3d(255.5, 127.5, 0)));

	// Sagittal volume: rows run along +y, columns along -z; 3 slices 2 mm apart along x.
	auto sagittal = image(4, 3, 3);
	sagittal->mem()->setSpacing(Eigen::Vector3d(0.5, 1.0, 2.0), true);
	sagittal->setMatrix(worldToImage({10, 20, 30}, {0, 1, 0}, {0, 0, -1}, sagittal->descriptor()));
	// Along rows 2 * 0.5 gives y = 21. Along columns, -z at 1 mm gives 30 - 3 = 27.
	EXPECT_TRUE(sagittal->pixelToWorld({2, 3, 0}).isApprox(Eigen::Vector3d(10, 21, 27)));
	// Slice 2 lies 2 * 2 mm along the normal -x, so x = 10 - 4 = 6.
	EXPECT_TRUE(sagittal->pixelToWorld({0, 0, 2}).isApprox(Eigen::Vector3d(6, 20, 30)));
	Eigen::Vector3d const p(1.25, 0.5, 1.75);
	EXPECT_TRUE(sagittal->worldToPixel(sagittal->pixelToWorld(p)).isApprox(p));

	SharedImageSet set;
	set.add(axial);
	set.add(sagittal);
	// Without an index, matrix() returns the focus image's matrix, and the focus is image 0.
	EXPECT_TRUE(set.matrix().isApprox(m));
	EXPECT_TRUE(set.matrix(1).isApprox(sagittal->matrix()));
	// Bounds reach the outer pixel edges.
	Eigen::AlignedBox3d const box = SharedImageSet(std::shared_ptr<Image>(axial->sharedMem())).bounds();
	EXPECT_TRUE(box.min().isApprox(Eigen::Vector3d(-128, -128, -0.5)));
}

TEST(SharedImageSetTest, CloneWithoutImagesKeepsPropertiesComponentsAndTimeStamps)
{
	SharedImageSet set;
	set.setName("series");
	set.add(image(2, 2, 1, PixelType::Int16, Data::Modality::CT));
	set.add(image(2, 2, 1, PixelType::Int16, Data::Modality::CT));
	set.setTimestamp(1, 2.5);
	set.properties().setParam("topDown", true);
	set.components().getOrCreate<ImageInfoDataComponent>().seriesDescription = "Head";
	// A temporary component, which the clone without images leaves out.
	set.components().add(std::make_unique<InMemoryOnly>());
	// A component on image 1 alone; only the full clone below carries it.
	set.mutableComponents(1).getOrCreate<Tagged>().value = 3;

	// The copy has no images but keeps the name, the properties, the set's lasting components and
	// the time stamps by index.
	std::unique_ptr<SharedImageSet> empty = set.clone(SharedImageSet::CloneWithoutImages);
	EXPECT_EQ(empty->size(), 0);
	EXPECT_EQ(empty->name(), "series");
	bool topDown = false;
	EXPECT_TRUE(empty->properties().param("topDown", topDown) && topDown);
	ASSERT_NE(empty->components().get<ImageInfoDataComponent>(), nullptr);
	EXPECT_EQ(empty->components().get<ImageInfoDataComponent>()->seriesDescription, "Head");
	EXPECT_EQ(empty->components().get<InMemoryOnly>(), nullptr);
	// Images added to the copy at the same indices carry the original time stamps.
	empty->add(image(2, 2, 1, PixelType::Float));
	empty->add(image(2, 2, 1, PixelType::Float));
	EXPECT_EQ(empty->timestamp(1), 2.5);

	std::unique_ptr<SharedImageSet> full = set.clone();
	ASSERT_EQ(full->size(), 2);
	// The full clone gets memory of its own, not the original's.
	EXPECT_NE(full->mem(0), set.mem(0));
	EXPECT_EQ(full->modality(), Data::Modality::CT);
	ASSERT_NE(full->mutableComponents(1).get<Tagged>(), nullptr);
	EXPECT_EQ(full->mutableComponents(1).get<Tagged>()->value, 3);
}

TEST(ComponentsTest, AnatomyNamesRoundTripAndRealWorldMappingsNeedOneValueMapping)
{
	EXPECT_EQ(Anatomy::fromText(""), std::vector<Anatomy>());
	EXPECT_EQ(Anatomy::fromText("nothing known"), std::vector<Anatomy>());
	// Both "Head" and "HEAD" name the same anatomy, which is listed once; the result is HEAD, then
	// NECK.
	std::vector<Anatomy> const found = Anatomy::fromText("Head/neck, HEAD");
	ASSERT_EQ(found.size(), 2u);
	EXPECT_EQ(found[0].name(), "HEAD");
	EXPECT_EQ(found[1].name(), "NECK");
	// Every known anatomy is found again by its own name.
	for (Anatomy const& a : Anatomy::all())
		EXPECT_EQ(Anatomy::fromName(a.name()), a) << a.name();

	SharedImageSet set;
	set.add(image(2, 2, 1, PixelType::Int16));
	set.add(image(2, 2, 1, PixelType::Int16));
	RealWorldMappingDataComponent mapping;
	// Accepted while both images share the same stored-value scale.
	EXPECT_TRUE(mapping.addRealWorldValueMapping(set, "mm2/s", -1.0, 0.5));
	// 70 kg, half life 6586 s, 370 MBq, measured one half life after injection: 70000 g / 185 MBq.
	EXPECT_TRUE(mapping.addStandardizedUptakeValueMapping(set, 70, 6586, 370e6, std::chrono::seconds(6586)));
	ASSERT_EQ(mapping.mappings().size(), 2u);
	// 70000 g / 185e6 Bq is about 3.78e-4.
	EXPECT_NEAR(mapping.mappings()[1].slope, 70000.0 / 185e6, 1e-15);
	// A dose of zero gives no mapping.
	EXPECT_FALSE(mapping.addStandardizedUptakeValueMapping(set, 70, 6586, 0, std::chrono::seconds(0)));

	// Image 1 now scales differently from image 0, so one mapping no longer fits the whole set;
	// the call fails and the list stays at 2.
	set.get(1)->mem()->setScale(2.0);
	EXPECT_FALSE(mapping.addRealWorldValueMapping(set, "mm2/s", -1.0, 0.5));
	EXPECT_EQ(mapping.mappings().size(), 2u);

	// Components survive their configuration round trip.
	Properties saved;
	mapping.configuration(&saved);
	RealWorldMappingDataComponent restored;
	restored.configure(&saved);
	EXPECT_TRUE(restored.equals(mapping));
}

TEST(DataListTest, FiltersTreatZeroAsAnyAndOwningListsExtractByType)
{
	auto labels = std::make_unique<SharedImageSet>();
	labels->add(image(2, 2, 5));
	labels->setModality(Data::Modality::Label);
	auto ct = std::make_unique<SharedImageSet>();
	ct->add(image(2, 2, 5, PixelType::Int16, Data::Modality::CT));
	auto flat = std::make_unique<SharedImageSet>();
	flat->add(image(2, 2, 1, PixelType::Int16, Data::Modality::CT));

	std::vector<std::unique_ptr<Data>> objects;
	objects.push_back(std::move(labels));
	objects.push_back(std::make_unique<PointCloud>(0, 0, ""));
	objects.push_back(std::move(ct));
	objects.push_back(std::move(flat));
	// The list takes every object, leaving the caller's vector empty.
	OwningDataList owning(std::move(objects));
	EXPECT_TRUE(objects.empty());
	// A view onto the owning list's objects, without ownership.
	DataList const list = owning.dataListView();

	// Three of the four objects are image sets; the point cloud is not counted.
	EXPECT_EQ(list.getImages().size(), 3u);
	// Unknown kind matches any kind, so the first Label set, at index 0, is found.
	EXPECT_EQ(list.getImage(Data::Kind::Unknown, Data::Modality::Label), list[0]);
	// NA modality matches any modality, so the first volume, the label set, is found.
	EXPECT_EQ(list.getImage(Data::Kind::Volume, Data::Modality::NA), list[0]);
	// Only the single-slice CT set is a plain Image.
	EXPECT_EQ(list.getImage(Data::Kind::Image, Data::Modality::CT), list[3]);
	EXPECT_EQ(list.getImage(Data::Kind::VolumeSet, Data::Modality::NA), nullptr);
	// Any kind with CT: the CT volume and the single-slice CT set.
	EXPECT_EQ(list.getImages(Data::Kind::Unknown, Data::Modality::CT).size(), 2u);
	ASSERT_EQ(list.getPointClouds().size(), 1u);
	EXPECT_EQ(list.getPointClouds()[0]->name(), "");

	// Deleting a data object tells whoever listens which object went.
	Data const* deleted = nullptr;
	list[1]->signalDeleted.connect([&deleted](Data const* d) { deleted = d; });
	Data const* cloud = list[1];
	// Extraction moves the point cloud out of the owning list, leaving 3 objects; clearing the
	// vector destroys it, and that fires the signal.
	std::vector<std::unique_ptr<PointCloud>> clouds = owning.extractAll<PointCloud>();
	ASSERT_EQ(clouds.size(), 1u);
	EXPECT_EQ(owning.size(), 3);
	clouds.clear();
	EXPECT_EQ(deleted, cloud);

	// The single-slice CT set is the only Image.
	std::unique_ptr<Data> image2d = owning.extractFirst(Data::Kind::Image);
	ASSERT_TRUE(image2d);
	// The group is built from the extracted image and the two sets left in the owning list.
	DataGroup group(std::move(image2d), std::move(owning), "");
	EXPECT_EQ(group.kind(), Data::Kind::Group);
	EXPECT_EQ(group.children().size(), 2);
	EXPECT_EQ(group.all().size(), 3);
}
