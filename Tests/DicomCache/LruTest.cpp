// The cache's keys, its least-recently-used eviction by encoded size, and the dispatch of locations.
#include "Support.h"

#include <VexalumaFramework/Network/HttpError.h>

#include <gtest/gtest.h>

#include <map>

using namespace Vexaluma;
namespace vt = Vexaluma::Test;
using Vexaluma::Dicom::DatasetCache;
using Vexaluma::Filesystem::Url;

namespace {

Url urlOf(std::string const& name)
{
	return Url("file:///cache-test/" + name);
}

struct Op
{
	enum Kind
	{
		Add, // add a dataset of `value` bytes under `name`
		Get, // loadFromCache(name)
		Contains, // contains(name)
		Remove, // remove(name)
		SetMax // setMaxCost(value MB)
	} kind;
	std::string name;
	long value = 0;
};

struct LruCase
{
	char const* title;
	int capacityMB;
	std::vector<Op> ops;
	std::vector<std::string> cached; // what is cached at the end
	int maxCostMB; // capacity at the end
};

constexpr long quarterMB = 262144;

TEST(DatasetCacheLru, EvictionFollowsRecencyAndSize)
{
	std::vector<LruCase> const cases = {
		{"entries adding up exactly to the capacity all stay", 1,
			{{Op::Add, "a", quarterMB}, {Op::Add, "b", quarterMB}, {Op::Add, "c", quarterMB},
				{Op::Add, "d", quarterMB}},
			{"a", "b", "c", "d"}, 1},
		{"the smallest step over the capacity evicts the least recently used entry", 1,
			{{Op::Add, "a", 2 * quarterMB}, {Op::Add, "b", 2 * quarterMB + 2}}, {"b"}, 1},
		{"loadFromCache makes the oldest entry the newest", 1,
			{{Op::Add, "a", quarterMB}, {Op::Add, "b", quarterMB}, {Op::Add, "c", quarterMB}, {Op::Add, "d", quarterMB},
				{Op::Get, "a"}, {Op::Add, "e", quarterMB}},
			{"a", "c", "d", "e"}, 1},
		{"contains leaves the recency order alone", 1,
			{{Op::Add, "a", quarterMB}, {Op::Add, "b", quarterMB}, {Op::Add, "c", quarterMB}, {Op::Add, "d", quarterMB},
				{Op::Contains, "a"}, {Op::Add, "e", quarterMB}},
			{"b", "c", "d", "e"}, 1},
		{"a dataset larger than the capacity evicts every entry and then itself", 1,
			{{Op::Add, "a", quarterMB}, {Op::Add, "big", 4 * quarterMB + 2}}, {}, 1},
		{"capacity 0 stores nothing", 0, {{Op::Add, "a", 16}}, {}, 0},
		{"setMaxCost(-1) keeps the capacity", 1,
			{{Op::SetMax, "", -1}, {Op::Add, "a", 2 * quarterMB}, {Op::Add, "b", 2 * quarterMB}}, {"a", "b"}, 1},
		{"setMaxCost(0) empties the cache", 1,
			{{Op::Add, "a", quarterMB}, {Op::Add, "b", quarterMB}, {Op::SetMax, "", 0}, {Op::Add, "c", 16}}, {}, 0},
		{"shrinking evicts from the least recently used end", 2,
			{{Op::Add, "a", 4 * quarterMB}, {Op::Add, "b", 4 * quarterMB}, {Op::Get, "a"}, {Op::SetMax, "", 1}}, {"a"},
			1},
		{"removing a key that is not cached changes nothing", 1,
			{{Op::Add, "a", quarterMB}, {Op::Remove, "x"}, {Op::Remove, "a"}, {Op::Add, "b", quarterMB}}, {"b"}, 1},
	};

	for (LruCase const& c : cases)
	{
		SCOPED_TRACE(c.title);
		DatasetCache cache(c.capacityMB);
		std::map<std::string, std::shared_ptr<DcmDataset>> held; // the caller's pointers stay valid
		std::map<std::string, long> sizes;
		for (Op const& op : c.ops)
		{
			switch (op.kind)
			{
				case Op::Add:
					held[op.name] = vt::datasetOfCost(std::uint32_t(op.value));
					sizes[op.name] = op.value;
					cache.addDataset(held[op.name], urlOf(op.name));
					break;
				case Op::Get:
					EXPECT_EQ(cache.loadFromCache(urlOf(op.name)), held[op.name]);
					break;
				case Op::Contains:
					EXPECT_TRUE(cache.contains(urlOf(op.name)));
					break;
				case Op::Remove:
					cache.remove(urlOf(op.name));
					break;
				case Op::SetMax:
					cache.setMaxCost(int(op.value));
					break;
			}
		}
		long expectedBytes = 0;
		for (auto const& [name, dataset] : held)
		{
			bool const expected = std::find(c.cached.begin(), c.cached.end(), name) != c.cached.end();
			EXPECT_EQ(cache.contains(urlOf(name)), expected) << name;
			if (expected)
				expectedBytes += sizes[name];
			ASSERT_NE(dataset->card(), 0u) << "the caller's dataset must survive eviction";
		}
		EXPECT_EQ(cache.size(), c.cached.size());
		EXPECT_EQ(cache.maxCost(), c.maxCostMB);
		EXPECT_DOUBLE_EQ(cache.totalCost(), double(expectedBytes / 1024) / 1024.0);
	}
}

TEST(DatasetCacheLru, SamePointerTwiceIsSilentAnotherDatasetReplaces)
{
	DatasetCache cache(1);
	auto first = vt::datasetOfCost(1024);
	vt::LogCapture log;
	cache.addDataset(first, urlOf("a"));
	log.clear();
	cache.addDataset(first, urlOf("a"));
	EXPECT_EQ(log.total(), 0u) << log.lastMessage();
	EXPECT_EQ(cache.size(), 1u);

	auto second = vt::datasetOfCost(2048);
	cache.addDataset(second, Url("file:///cache-test/a?recursive=1"));
	EXPECT_EQ(log.count(Log::Level::Warning, "DICOM",
				  "Dataset already cached: file:///cache-test/a?recursive=... (overriding existing)"),
		1u);
	EXPECT_EQ(cache.loadFromCache(urlOf("a")), second);
	EXPECT_EQ(cache.size(), 1u);
	EXPECT_DOUBLE_EQ(cache.totalCost(), 2.0 / 1024.0);

	// The warning names the location without user information.
	auto third = vt::datasetOfCost(64);
	cache.addDataset(third, Url("http://me@host/b"));
	log.clear();
	cache.addDataset(vt::datasetOfCost(64), Url("http://me:secret@host/b"));
	EXPECT_EQ(
		log.count(Log::Level::Warning, "DICOM", "Dataset already cached: http://host/b (overriding existing)"), 1u);
	for (auto const& record : log.records())
		EXPECT_EQ(record.message.find("secret"), std::string::npos) << record.message;

	cache.addDataset(nullptr, urlOf("b"));
	EXPECT_FALSE(cache.contains(urlOf("b")));
}

TEST(DatasetCacheLru, KeysDropPasswordAndQueryButPacsKeepsItsSelectors)
{
	struct KeyCase
	{
		char const* a;
		char const* b;
		bool sameKey;
	};
	std::vector<KeyCase> const cases = {
		{"file:///data/ct?recursive=1", "file:///data/ct", true},
		{"file:///data/ct?recursive=1&ignoreNonDicom=0", "file:///data/ct?recursive=0", true},
		{"http://u:one@host/dicom-web/studies/1", "http://u:two@host/dicom-web/studies/1", true},
		{"https://host/dicom-web/studies/1?token=abc", "https://host/dicom-web/studies/1", true},
		{"pacs://u:one@host:104/AE?study=1&series=2", "pacs://u:two@host:104/AE?study=1&series=2", true},
		{"pacs://host:104/AE?study=1&series=2", "pacs://host:104/AE?study=1&series=3", false},
		{"pacs://host:104/AE?study=1#1.2.3", "pacs://host:104/AE?study=1#1.2.4", false},
		{"file:///data/ct#x", "file:///data/ct", false},
	};
	for (KeyCase const& c : cases)
	{
		SCOPED_TRACE(std::string(c.a) + " / " + c.b);
		DatasetCache cache(1);
		EXPECT_EQ(cache.normalize(Url(c.a)) == cache.normalize(Url(c.b)), c.sameKey);
		EXPECT_TRUE(cache.normalize(Url(c.a)).password().empty());
		auto dataset = vt::datasetOfCost(64);
		cache.addDataset(dataset, Url(c.a));
		EXPECT_EQ(cache.contains(Url(c.b)), c.sameKey);
		EXPECT_EQ(cache.loadFromCache(Url(c.b)) == dataset, c.sameKey);
	}
}

TEST(DatasetCacheLru, TraceMessagesNameTheLocationWithoutPassword)
{
	DatasetCache cache(1);
	vt::LogCapture log;
	cache.remove(urlOf("never-added"));
	EXPECT_EQ(log.count(Log::Level::Trace, "DICOM", "Removing 'file:///cache-test/never-added' from cache"), 1u);

	cache.addDataset(vt::datasetOfCost(64), urlOf("a"));
	EXPECT_EQ(log.count(Log::Level::Trace, "DICOM", "Adding 'file:///cache-test/a' to cache"), 1u);
	cache.addDataset(vt::datasetOfCost(64), Url("http://me@host/dicom-web/studies/1"));
	EXPECT_TRUE(cache.loadFromCache(Url("http://me:secret@host/dicom-web/studies/1?token=abc")));
	EXPECT_EQ(log.count(Log::Level::Trace, "DICOM", "Retrieving 'http://host/dicom-web/studies/1' from cache"), 1u);
	log.clear();
	EXPECT_FALSE(cache.loadFromCache(urlOf("b")));
	EXPECT_EQ(log.total(), 0u) << "a miss is silent";
	for (auto const& record : log.records())
		EXPECT_EQ(record.message.find("secret"), std::string::npos);
}

TEST(DatasetCacheLoad, LocationsOfOtherSchemesGiveARecordAndNothing)
{
	struct SchemeCase
	{
		char const* url;
		int code;
		char const* text;
	};
	std::vector<SchemeCase> const cases = {
		{"ftp://user:secret@host/data/ct.dcm", 8, "Unsupported URL: ftp://host/data/ct.dcm"},
		{"pacs://user:secret@host:104/?study=1&token=abc", 8, "Malformed PACS url: pacs://host:104/?study=..."},
		// Without "/studies" no request goes out.
		{"https://user:secret@host/dicom-web/series/1?token=abc", 8, "The URL https://host/dicom-web/series/1 is not"},
	};
	for (SchemeCase const& c : cases)
	{
		SCOPED_TRACE(c.url);
		DatasetCache cache(10);
		vt::Records records(cache);
		std::vector<std::string> fileNames = {"left over"};
		EXPECT_TRUE(cache.load(Url(c.url), &fileNames).empty());
		EXPECT_TRUE(fileNames.empty());
		auto const all = records.all();
		ASSERT_EQ(all.size(), 1u);
		EXPECT_EQ(int(all[0].code), c.code);
		EXPECT_EQ(int(all[0].type), 2);
		EXPECT_NE(all[0].message.find(c.text), std::string::npos) << all[0].message;
		EXPECT_EQ(all[0].message.find("secret"), std::string::npos);
		EXPECT_EQ(all[0].message.find("token"), std::string::npos);
	}
}

TEST(DatasetCacheLoad, HttpErrorsBecomeRecords)
{
	DatasetCache cache(1);
	vt::Records records(cache);
	cache.registerHttpError(Network::HttpError(Network::HttpStatus::Unauthorized, "denied"));
	cache.registerHttpError(Network::HttpError(Network::HttpStatus::NotFound, "no such study"));
	auto const all = records.all();
	ASSERT_EQ(all.size(), 2u);
	EXPECT_EQ(int(all[0].code), 19);
	EXPECT_EQ(int(all[1].code), 18);
	EXPECT_EQ(int(all[1].type), 2);
	EXPECT_EQ(all[1].message, "no such study");
}

} // namespace
