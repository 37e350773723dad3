// Properties (typed parameters, attributes, nesting, JSON) and the Configurable/Parameter pair built on it.
#include <VexalumaFramework/Config/Configurable.h>
#include <VexalumaFramework/Config/Parameter.h>
#include <VexalumaFramework/Config/Properties.h>
#include <VexalumaFramework/Core/Log.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Vexaluma;
using PropertiesDetail::ParamType;

namespace {

enum class Profile : int
{
	None = 0,
	Relaxed = 1,
	Strict = 2
};

// A value to read into: zero, so that a failed read shows.
template <class T>
T blank()
{
	// Eigen fixed-size types are left uninitialised by default construction, so T{} would not give
	// a known value; matrix types get Zero() instead.
	if constexpr (std::is_base_of_v<Eigen::MatrixBase<T>, T>)
		return T::Zero();
	else
		return T{};
}

// Checks three paths for one value: the typed read-back, the text form of the stored parameter,
// and a full toJson/fromJson pass. A null expectedText skips only the text comparison.
template <class T>
void expectRoundTrip(T const& value, char const* expectedText)
{
	Properties p("block");
	p.setParam("key", value);
	T back = blank<T>();
	ASSERT_TRUE(p.param("key", back)) << expectedText;
	// The value is compared with == inside EXPECT_TRUE, so scalars and Eigen matrices go through
	// the same expression. The streamed text names the failing case.
	EXPECT_TRUE(back == value) << expectedText;
	std::string text;
	ASSERT_TRUE(p.param("key", text)); // every parameter reads as text
	if (expectedText)
	{
		EXPECT_EQ(text, expectedText);
	}
	// fromJson returns an empty optional when parsing fails, so the ASSERT stops the helper before
	// the dereference below.
	auto const json = Properties::fromJson(p.toJson());
	ASSERT_TRUE(json.has_value());
	T fromJson = blank<T>();
	ASSERT_TRUE(json->param("key", fromJson));
	EXPECT_TRUE(fromJson == value) << text;
}

TEST(Properties, TypedValuesRoundTripThroughTextAndJson)
{
	expectRoundTrip(true, "1");
	expectRoundTrip(false, "0");
	expectRoundTrip(-42, "-42");
	expectRoundTrip(104u, "104");
	// The 64-bit extremes have more digits than a double holds exactly. These cases therefore fail
	// if any of the three paths passes the value through double.
	expectRoundTrip(std::numeric_limits<std::int64_t>::min(), "-9223372036854775808");
	expectRoundTrip(std::numeric_limits<std::uint64_t>::max(), "18446744073709551615");
	expectRoundTrip(0.1, "0.1");
	// 1/3 has no short exact decimal form, so its printed text is not pinned down. Only the typed
	// and JSON read-backs must give the same value.
	expectRoundTrip(1.0 / 3.0, nullptr);
	expectRoundTrip(-2.5e-300, "-2.5e-300");
	// NaN is tested separately at the end of this test because NaN never compares equal to itself,
	// and the == in expectRoundTrip would fail.
	expectRoundTrip(std::numeric_limits<double>::infinity(), "inf");
	expectRoundTrip(1.5f, "1.5");
	// Enums, here Log::Level and the local Profile, are stored as their underlying integers, so
	// their text is the number.
	expectRoundTrip(Log::Level::Error, "4");
	expectRoundTrip(Profile::Strict, "2");
	// Quotes, a newline and a non-ASCII letter stay verbatim in a plain string's text.
	expectRoundTrip(std::string("Ä 'quoted', \"double\"\n"), "Ä 'quoted', \"double\"\n");
	// A string list's text is a JSON array, so commas and quotes inside elements survive. Number
	// vectors below are only space-separated.
	expectRoundTrip(std::vector<std::string>{"a,b", "", "c \"d\""}, R"(["a,b","","c \"d\""])");
	expectRoundTrip(std::vector<int>{3, -1, 0}, "3 -1 0");
	expectRoundTrip(std::vector<double>{0.5, 1e10}, "0.5 10000000000");
	expectRoundTrip(std::vector<unsigned char>{0, 1, 254, 255, 'x'}, "AAH+/3g=");
	// An empty byte vector still reads back successfully, and its text is empty.
	expectRoundTrip(std::vector<unsigned char>{}, "");
	expectRoundTrip(Eigen::Vector3d(1.5, -2, 0), "1.5 -2 0");
	Eigen::Matrix4d m;
	m << 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16;
	// Eigen matrices are column-major by default, so the text lists the first column 1 5 9 13
	// first, then the next.
	expectRoundTrip(m, "1 5 9 13 2 6 10 14 3 7 11 15 4 8 12 16"); // column by column

	Properties p;
	p.setParam("nan", std::numeric_limits<double>::quiet_NaN());
	double nan = 0;
	ASSERT_TRUE(p.param("nan", nan));
	EXPECT_TRUE(std::isnan(nan));
}

// Every refused read must return false and leave the target holding what it had before the call.
TEST(Properties, FailedConversionLeavesTheTargetUntouched)
{
	Properties p;
	p.setParam("real", std::string("2.5"));
	p.setParam("word", std::string("abc"));
	p.setParam("empty", std::string(""));
	p.setParam("negative", -1);
	p.setParam("big", std::string("3000000000"));
	p.setParam("three", 3);
	p.setParam("port", 104u);
	p.setParam("padded", std::string(" 12 "));
	p.setParam("vector2", std::string("1 2"));
	p.setParam("trueWord", std::string("TRUE"));

	// ok is the expected return of param() and value the expected target afterwards. Each failing
	// case keeps the starting 7.
	struct IntCase
	{
		char const* key;
		bool ok;
		int value;
	} const ints[] = {{"real", false, 7}, {"word", false, 7}, {"empty", false, 7}, {"big", false, 7},
		{"missing", false, 7}, {"negative", true, -1}, {"port", true, 104}, {"padded", true, 12}};
	// Cases by key: "real" is not truncated to 2, "big" exceeds int and is refused, and "padded"
	// tolerates surrounding blanks. "port" reads from unsigned into int.
	for (auto const& c : ints)
	{
		int target = 7;
		EXPECT_EQ(p.param(c.key, target), c.ok) << c.key;
		EXPECT_EQ(target, c.value) << c.key;
	}
	unsigned u = 9;
	// -1 stored as an int is refused for unsigned rather than wrapping round to a huge value.
	EXPECT_FALSE(p.param("negative", u));
	EXPECT_EQ(u, 9u);
	double d = 0;
	EXPECT_TRUE(p.param("three", d));
	EXPECT_EQ(d, 3.0);
	bool b = false;
	// The word "TRUE" reads as true, while "abc" is refused for bool.
	EXPECT_TRUE(p.param("trueWord", b));
	EXPECT_TRUE(b);
	EXPECT_FALSE(p.param("word", b));
	Eigen::Vector3d v(9, 9, 9);
	// Two numbers cannot fill a 3-vector, so the read fails and none of the three components
	// changes.
	EXPECT_FALSE(p.param("vector2", v));
	EXPECT_EQ(v, Eigen::Vector3d(9, 9, 9));
	Log::Level level = Log::Level::Off;
	// "big" (3000000000) is refused as an int but reads fine into a double. "2.5" is not an
	// integer, so it is refused as an enum too.
	EXPECT_TRUE(p.param("big", d));
	EXPECT_FALSE(p.param("real", level));
	EXPECT_EQ(level, Log::Level::Off);
}

TEST(Properties, ParametersKeepOrderTypeAttributesAndDefaults)
{
	Properties p;
	// The third argument is the default. It is kept apart from the value and used by paramDefault
	// and setToDefaultParams.
	p.setParam("cacheSize", 2048, 2048);
	p.setParam("dcmtkLogLevel", Log::Level::Error, Log::Level::Error);
	p.setParam("name", "VXL");
	// setParamType and setParamAttributes report false for an unknown name; the assertion on
	// hasParam shows they do not create it.
	EXPECT_TRUE(p.setParamType("dcmtkLogLevel", ParamType::Enum));
	EXPECT_FALSE(p.setParamType("absent", ParamType::Enum));
	// The attribute text is parsed into four label/min/max/suffix pairs; the size check on the
	// attributes relies on this.
	EXPECT_TRUE(p.setParamAttributes("cacheSize", "label: 'Cache size', min: 0, max: 16384, suffix: ' MB'"));
	EXPECT_FALSE(p.hasParam("absent"));

	p.setParam("cacheSize", 100); // replaced in place: order, type, attributes and default stay
	EXPECT_EQ(p.paramNames(), (std::vector<std::string>{"cacheSize", "dcmtkLogLevel", "name"}));
	EXPECT_EQ(p.paramType("dcmtkLogLevel"), ParamType::Enum);
	// cacheSize never had a type set, so it reports Default.
	EXPECT_EQ(p.paramType("cacheSize"), ParamType::Default);
	EXPECT_EQ(p.paramAttribute("cacheSize", "suffix"), " MB");
	EXPECT_EQ(p.paramAttributes("cacheSize").size(), 4u);
	int def = 0;
	EXPECT_TRUE(p.paramDefault("cacheSize", def));
	EXPECT_EQ(def, 2048);
	// "name" was set without a default, so paramDefault returns false.
	EXPECT_FALSE(p.paramDefault("name", def));

	Properties* sub = p.addSubProperties("inner");
	sub->setParam("x", 1, 5);
	// setToDefaultParams also reaches sub-blocks: inner x goes from 1 back to its default 5.
	p.setToDefaultParams();
	int value = 0;
	p.param("cacheSize", value);
	EXPECT_EQ(value, 2048);
	sub->param("x", value);
	EXPECT_EQ(value, 5);
	EXPECT_EQ(p.paramText("name"), "VXL"); // no default: unchanged

	// Removing one parameter keeps the remaining ones in their original order.
	p.removeParam("dcmtkLogLevel");
	EXPECT_EQ(p.paramNames(), (std::vector<std::string>{"cacheSize", "name"}));
}

// Entries are split on commas and the key ends at the first colon. Single quotes protect commas,
// colons and leading blanks, unquoted values are trimmed, and a bare key gets an empty value.
TEST(Properties, AttributeTextParsing)
{
	using A = Properties::Attributes;
	struct Case
	{
		char const* text;
		A expected;
	} const cases[] = {
		{"label: 'Reconstruct volume', useroption: r", {{"label", "Reconstruct volume"}, {"useroption", "r"}}},
		{"values: 'Trace, Debug, Info', keys: '0,1,2'", {{"values", "Trace, Debug, Info"}, {"keys", "0,1,2"}}},
		{"  key :  value with blanks  ", {{"key", "value with blanks"}}},
		{"tooltip: 'a: b', suffix: ' MB'", {{"tooltip", "a: b"}, {"suffix", " MB"}}},
		{"readonly, label: x", {{"readonly", ""}, {"label", "x"}}}, {"", {}},
		{"url: http://host:1/x", {{"url", "http://host:1/x"}}}, // only the first colon separates
	};
	for (auto const& c : cases)
		EXPECT_EQ(Properties::parseAttributes(c.text), c.expected) << c.text;
}

TEST(Properties, NestedBlocksCopyDeeplyAndCompare)
{
	Properties root("root");
	root.setAttributes({{"label", "DICOM"}});
	Properties* servers = root.addSubProperties("pacsServers");
	servers->addSubProperties("a")->setParam("pacsServerPort", 104u);
	// Adding a second block named "a" creates a new block; it is not merged with the first.
	servers->addSubProperties("a")->setParam("pacsServerPort", 11112u); // duplicate names are allowed
	servers->addSubProperties("b");

	EXPECT_EQ(servers->subPropertiesAll("a").size(), 2u);
	unsigned port = 0;
	servers->subProperties("a")->param("pacsServerPort", port);
	EXPECT_EQ(port, 104u); // the first of that name
	// With no name, subProperties() lists every direct child, including both "a" blocks.
	EXPECT_EQ(servers->subProperties().size(), 3u);
	EXPECT_EQ(root.subProperties("missing"), nullptr);
	// The second argument asks for creation. With true, the block is created once and the same
	// pointer comes back on the next call.
	EXPECT_EQ(root.subProperties("missing", false), nullptr);
	Properties* created = root.subProperties("missing", true);
	ASSERT_NE(created, nullptr);
	EXPECT_EQ(root.subProperties("missing", true), created);
	root.removeSubProperties("missing");
	EXPECT_EQ(root.subProperties().size(), 1u);

	// The copy is deep: setting a parameter in the copy's nested block leaves root's block empty,
	// and the two then compare unequal.
	Properties copy = root;
	EXPECT_EQ(copy, root);
	copy.subProperties("pacsServers")->subProperties("b")->setParam("pacsServerAe", "X");
	EXPECT_NE(copy, root);
	EXPECT_TRUE(root.subProperties("pacsServers")->subProperties("b")->isEmpty());

	// copyFrom: parameters overwrite by name (with the filter), blocks are appended.
	Properties target("target");
	target.setParam("keep", 1);
	target.setParam("shared", 1);
	target.addSubProperties("pacsServers");
	Properties source;
	// "shared" carries the value 2, a default of 0 and an Integer type. copyFrom brings all three
	// over to the target.
	source.setParam("shared", 2, 0);
	source.setParam("skipped", 3);
	source.setParamType("shared", ParamType::Integer);
	source.addSubProperties("pacsServers")->setParam("n", 1);
	// The filter drops "skipped". "keep", absent from the source, is left as it was.
	target.copyFrom(source, Properties::CopyAll, [](std::string const& name) { return name != "skipped"; });
	EXPECT_EQ(target.paramNames(), (std::vector<std::string>{"keep", "shared"}));
	EXPECT_EQ(target.paramType("shared"), ParamType::Integer);
	EXPECT_EQ(target.paramDefaultText("shared"), "0");
	// With CopyAll, the target's existing pacsServers block stays and the source's block is
	// appended, giving two.
	EXPECT_EQ(target.subPropertiesAll("pacsServers").size(), 2u);
	target.copyFrom(source, Properties::ReplaceBlocks);
	// With ReplaceBlocks the count stays two, and the first pacsServers block now carries n. The
	// source block took the place of an existing one instead of being appended.
	EXPECT_EQ(target.subPropertiesAll("pacsServers").size(), 2u);
	EXPECT_EQ(target.subProperties("pacsServers")->paramText("n"), "1");
	target.copyFrom(target); // copying from itself changes nothing
	EXPECT_EQ(target.subPropertiesAll("pacsServers").size(), 2u);

	EXPECT_FALSE(root.isEmpty());
	// clear() removes parameters, attributes and blocks, but the block keeps its name.
	root.clear();
	EXPECT_TRUE(root.isEmpty());
	EXPECT_EQ(root.name(), "root");
}

TEST(Properties, JsonKeepsEverythingAndRefusesBadInput)
{
	Properties p("settings");
	p.setAttributes({{"label", "DICOM"}});
	p.setParam("b", 2, 0);
	p.setParam("a", std::string("text"));
	p.setParamType("b", ParamType::Enum);
	p.setParamAttributes("b", Properties::Attributes{{"values", "x, y"}, {"keys", "0,1"}});
	Properties* sub = p.addSubProperties("list");
	sub->addSubProperties("one")->setParam("v", 1.25);
	sub->addSubProperties("one");
	// The JSON must carry values, defaults, types, parameter attributes, block attributes, and
	// duplicate-named and empty sub-blocks; operator== compares all of them.
	auto const back = Properties::fromJson(p.toJson(2));
	ASSERT_TRUE(back.has_value());
	EXPECT_EQ(*back, p);
	// Parameter order survives JSON ("b" before "a"); it is not sorted by name.
	EXPECT_EQ(back->paramNames(), (std::vector<std::string>{"b", "a"}));

	// Refused inputs, in order: empty, truncated, a top-level array, a non-string name, a missing
	// value, a block that is not an object, an unknown type name, and an attribute pair with one
	// element.
	for (char const* bad : {"", "{", "[]", R"({"params": [{"name": 1, "value": "x"}]})",
			 R"({"params": [{"name": "x"}]})", R"({"blocks": [3]})",
			 R"({"params": [{"name": "x", "value": "1", "type": "eight"}]})", R"({"attributes": [["only one"]]})"})
		EXPECT_FALSE(Properties::fromJson(bad).has_value()) << bad;

	// Hostile nesting is refused, not followed until the stack runs out.
	std::string deep;
	// Builds 5000 nested levels, {"blocks": [ repeated, around an empty object.
	for (int i = 0; i < 5000; ++i)
		deep += R"({"blocks": [)";
	deep += "{}";
	for (int i = 0; i < 5000; ++i)
		deep += "]}";
	EXPECT_FALSE(Properties::fromJson(deep).has_value());
}

// ---- Configurable and Parameter ----

struct Component : Configurable
{
	Component() = default;
	// A derived copy registers its own members, as the copied base list is empty.
	Component(Component const& other)
		: Configurable(other)
		, count(other.count)
		, ratio(other.ratio)
		, mode(other.mode)
	{
		// The copy registers its members in declaration order, because the params() order is
		// checked against member addresses.
		registerParameter(&count);
		registerParameter(&ratio);
		registerParameter(&mode);
	}
	// Constructing a Parameter with a parent registers it there. Declaration order becomes
	// params() order.
	Parameter<int> count{"count", 3, this};
	Parameter<double> ratio{"ratio", 0.5, this};
	Parameter<Profile> mode{"mode", Profile::None, this};
};

TEST(Configurable, ParametersRegisterInOrderAndReadTheirOwnKeys)
{
	Component c;
	ASSERT_EQ(c.params().size(), 3u);
	EXPECT_EQ(c.params()[0].param, &c.count);
	EXPECT_EQ(c.params()[2].param->name(), "mode");
	EXPECT_EQ(c.findParam("ratio"), &c.ratio);
	EXPECT_EQ(c.findParam("nothing"), nullptr);

	int changes = 0;
	c.count.signalValueChanged.connect([&] { ++changes; });
	Properties p;
	p.setParam("count", std::string("not a number"));
	p.setParam("mode", 2);
	// configure reads each registered parameter by its own name. A null Properties pointer is
	// accepted and changes nothing.
	c.configure(&p);
	c.configure(nullptr);
	EXPECT_EQ(c.count.value(), 3); // not convertible: unchanged, no signal
	EXPECT_EQ(changes, 0);
	EXPECT_EQ(c.ratio.value(), 0.5); // absent
	// The integer 2 stored under "mode" converts to Profile::Strict.
	EXPECT_EQ(c.mode.value(), Profile::Strict);
	c.count = 3;
	EXPECT_EQ(changes, 0); // same value: no signal
	c.count = 4;
	EXPECT_EQ(changes, 1);
	// The assignment plants a NaN; configureDefaults then restores every parameter. count goes
	// from 4 back to 3, which fires the second signal.
	c.ratio = std::numeric_limits<double>::quiet_NaN();
	c.configureDefaults();
	EXPECT_EQ(c.count.value(), 3);
	EXPECT_EQ(changes, 2);
	EXPECT_EQ(c.ratio.value(), 0.5);
}

TEST(Configurable, ConfigurationWritesValueDefaultTypeAndAttributes)
{
	Component c;
	c.count.setLabel("Count");
	// setRange writes "min" and "max" attributes. The later setAttribute for "min" replaces that
	// entry in place, so the order stays label, min, max.
	c.count.setRange(0, 16384);
	c.count.setAttribute("min", "1"); // replaces in place
	c.mode.setType(ParamType::Enum);
	c.mode.setAttribute("values", "None, Relaxed, Strict");
	c.count = 9;
	Properties p;
	// configuration writes value, default, type and attributes into p. A null pointer is a no-op.
	c.configuration(&p);
	c.configuration(nullptr);
	EXPECT_EQ(p.paramNames(), (std::vector<std::string>{"count", "ratio", "mode"}));
	EXPECT_EQ(p.paramText("count"), "9");
	EXPECT_EQ(p.paramDefaultText("count"), "3");
	EXPECT_EQ(p.paramType("mode"), ParamType::Enum);
	EXPECT_EQ(p.paramType("count"), ParamType::Default);
	EXPECT_EQ(p.paramAttributes("count"), (Properties::Attributes{{"label", "Count"}, {"min", "1"}, {"max", "16384"}}));
	EXPECT_EQ(c.count.label(), "Count");

	Component other;
	// Reading the written block into a fresh Component brings the value 9 across.
	other.configure(&p);
	EXPECT_EQ(other.count.value(), 9);
}

TEST(Configurable, CopiesNeverPointIntoAnotherObject)
{
	// The original lives on the heap so it can be destroyed while the copies it made are still
	// alive.
	auto original = std::make_unique<Component>();
	original->count = 8;
	original->count.setLabel("Count");
	Component copy(*original);
	EXPECT_EQ(copy.count.value(), 8);
	// The copy takes the default and the label as well as the value.
	EXPECT_EQ(copy.count.defaultValue(), 3);
	EXPECT_EQ(copy.count.label(), "Count");
	ASSERT_EQ(copy.params().size(), 3u);
	// The copy's list points at its own members, not at the original's.
	EXPECT_EQ(copy.params()[0].param, &copy.count);

	struct Plain : Configurable
	{
		Parameter<int> value{"value", 1, this};
	};
	Plain a;
	Plain b(a); // no copy constructor of its own: the copy's list stays empty
	EXPECT_TRUE(b.params().empty());
	Plain c;
	c = a; // assignment leaves the list alone
	ASSERT_EQ(c.params().size(), 1u);
	EXPECT_EQ(c.params()[0].param, &c.value);

	// A parameter copy belongs to nobody; destroying a parameter unregisters it.
	Parameter<int> loose(original->count);
	EXPECT_EQ(loose.parent(), nullptr);
	EXPECT_EQ(loose.value(), 8);
	{
		// Registering with a parent raises its list to four. Leaving the block destroys the
		// parameter and takes it off the list again.
		Parameter<int> temporary("temporary", 0, original.get());
		EXPECT_EQ(original->params().size(), 4u);
	}
	EXPECT_EQ(original->params().size(), 3u);
	original.reset(); // the loose copy and the members go away without touching the dead object
	// The loose copy has no parent, so assigning to it after the original is gone touches nothing
	// else.
	loose = 2;
	EXPECT_EQ(loose.value(), 2);
}

} // namespace
