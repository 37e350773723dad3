// Pseudonymisation of what the cache loads, with the profile of the plug-in settings.
#include "Common/FileBytes.h"
#include "Common/OwnSettings.h"
#include "Common/ProcessorTime.h"
#include "Support.h"

#include <VexalumaFramework/Core/String.h>

#include <gtest/gtest.h>

#include <set>

using namespace Vexaluma;
namespace vt = Vexaluma::Test;
using Vexaluma::Dicom::AnonymizationProfile;
using Vexaluma::Dicom::DatasetCache;
using Vexaluma::Filesystem::Url;

namespace {

// Each test gets a settings store of its own.
class CachePseudonymisation : public vt::OwnSettings
{
};

std::string const ctPatientName = "CompressedSamples^CT1";

TEST_F(CachePseudonymisation, LoadedDatasetsArePseudonymisedWhateverTheCacheSize)
{
	std::string const ct = vt::pydicomFile("CT_small.dcm");
	ASSERT_EQ(vt::textOf(*vt::loadDataset(ct), DCM_PatientName), ctPatientName);
	setProfile(AnonymizationProfile::Strict);
	for (int capacity : {0, 64})
	{
		SCOPED_TRACE(capacity);
		DatasetCache cache(capacity);
		auto const dataset = cache.loadFromFile(ct);
		ASSERT_TRUE(dataset);
		EXPECT_TRUE(String::startsWith(vt::textOf(*dataset, DCM_PatientName), "Patient "))
			<< vt::textOf(*dataset, DCM_PatientName);
		EXPECT_NE(vt::textOf(*dataset, DCM_SOPInstanceUID), vt::textOf(*vt::loadDataset(ct), DCM_SOPInstanceUID));
		EXPECT_EQ(cache.size(), capacity ? 1u : 0u);
	}

	// A program's own dataset added to a cache of size 0 stays as it is.
	DatasetCache none(0);
	auto own = vt::loadDataset(ct);
	none.addDataset(own, Url::fromLocalFile(ct));
	EXPECT_EQ(vt::textOf(*own, DCM_PatientName), ctPatientName);
}

TEST_F(CachePseudonymisation, FolderDatasetsAreTreatedOnceAlsoWhenTheyComeBackFromTheCache)
{
	setProfile(AnonymizationProfile::Strict);
	std::string const folder = vt::dataPath("pydicom/test_files/dicomdirtests/77654033/CT2");
	std::set<std::string> originalUids;
	for (auto const& entry : std::filesystem::directory_iterator(folder))
		originalUids.insert(vt::textOf(*vt::loadDataset(entry.path().string()), DCM_SOPInstanceUID));

	DatasetCache cache(64);
	auto const first = cache.loadFromFolder(folder, false);
	ASSERT_EQ(first.size(), 4u);
	std::vector<std::string> uids;
	for (auto const& dataset : first)
	{
		uids.push_back(vt::textOf(*dataset, DCM_SOPInstanceUID));
		EXPECT_EQ(originalUids.count(uids.back()), 0u);
		EXPECT_TRUE(String::startsWith(vt::textOf(*dataset, DCM_PatientName), "Patient "));
	}
	// Served from the cache the second time: the same objects, not treated again.
	auto const second = cache.loadFromFolder(folder, false);
	ASSERT_EQ(second, first);
	for (std::size_t i = 0; i < second.size(); ++i)
		EXPECT_EQ(vt::textOf(*second[i], DCM_SOPInstanceUID), uids[i]);
}

TEST_F(CachePseudonymisation, AChangedProfileDropsWhatWasCachedUnderTheOldOne)
{
	std::string const ct = vt::pydicomFile("CT_small.dcm");
	setProfile(AnonymizationProfile::None);
	DatasetCache cache(64);
	auto const plain = cache.loadFromFile(ct);
	ASSERT_TRUE(plain);
	EXPECT_EQ(vt::textOf(*plain, DCM_PatientName), ctPatientName);
	EXPECT_EQ(cache.loadFromFile(ct), plain);

	setProfile(AnonymizationProfile::Strict);
	auto const treated = cache.loadFromFile(ct);
	ASSERT_TRUE(treated);
	EXPECT_NE(treated, plain);
	EXPECT_TRUE(String::startsWith(vt::textOf(*treated, DCM_PatientName), "Patient "));
	EXPECT_EQ(cache.size(), 1u);
	EXPECT_EQ(vt::textOf(*plain, DCM_PatientName), ctPatientName) << "the caller's dataset is not changed afterwards";
}

// What pseudonymisation keeps of the attributes it removes costs a step per attribute: a file of many private
// attributes (which Strict removes, keeping each original to compare a later copy by) loads in work that grows with
// them, not with their square.
TEST_F(CachePseudonymisation, ManyRemovedAttributesCostWorkThatGrowsWithThem)
{
	setProfile(AnonymizationProfile::Strict);
	std::string const file = vt::readFileBytes(vt::pydicomFile("CT_small.dcm"));
	std::size_t const at = file.find(std::string("\x10\x00\x10\x00", 4));
	ASSERT_NE(at, std::string::npos);
	vt::ScratchDir dir("pseudonymise-many");
	auto const load = [&](std::size_t count) {
		std::string elements;
		for (std::size_t n = 0; n < count; ++n)
		{
			unsigned const group = 0x000B + 2 * unsigned(n / 0xF000);
			unsigned const element = 0x1000 + unsigned(n % 0xF000);
			char const bytes[] = {char(group & 0xFF), char(group >> 8), char(element & 0xFF), char(element >> 8), 'L',
				'O', 2, 0, 'x', ' '};
			elements.append(bytes, sizeof bytes);
		}
		std::string const path = dir.file("many-" + std::to_string(count) + ".dcm");
		vt::writeFileBytes(path, file.substr(0, at) + elements + file.substr(at));
		DatasetCache cache(0);
		auto const dataset = cache.loadFromFile(path);
		ASSERT_TRUE(dataset);
		EXPECT_TRUE(String::startsWith(vt::textOf(*dataset, DCM_PatientName), "Patient "));
	};
	double const once = vt::processorSecondsOf([&] { load(10000); });
	double const four = vt::processorSecondsOf([&] { load(40000); });
	EXPECT_LT(four, 6 * once + 0.05 * vt::sanitizerSlowdown) << "10,000 took " << once << " s, 40,000 took " << four;
}

} // namespace
