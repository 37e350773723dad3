// What the storage SCP's associations hold together: many peers that store at once, each a data set that costs
// memory (its bytes, or what reading them builds), stay within one bound; each store refused for it is answered
// and recorded, and its association goes on.
#include "CraftedPeers.h"
#include "NetworkSupport.h"

#include "Dicom/DicomHeldTogether.h"
#include "Dicom/DicomReadWork.h"
#include "Dicom/DicomServiceClasses.h"

#include <Common/ReadRefusal.h>
#include <Common/ResidentPeak.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace Vexaluma;
namespace VT = Vexaluma::Test;

namespace {

constexpr unsigned kPort = 14340;
constexpr std::size_t kPeers = AdvancedDicomSCP::kMostAssociations;

void appendElement(std::vector<unsigned char>& out, unsigned short group, unsigned short element, char const* vr,
	std::vector<unsigned char> const& value)
{
	out.insert(out.end(),
		{static_cast<unsigned char>(group), static_cast<unsigned char>(group >> 8), static_cast<unsigned char>(element),
			static_cast<unsigned char>(element >> 8), static_cast<unsigned char>(vr[0]),
			static_cast<unsigned char>(vr[1])});
	bool const longForm = std::string(vr) == "OB" || std::string(vr) == "OW" || std::string(vr) == "SQ";
	std::uint32_t const length = std::uint32_t(value.size());
	if (longForm)
		out.insert(out.end(),
			{0, 0, static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
				static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)});
	else
		out.insert(out.end(), {static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8)});
	out.insert(out.end(), value.begin(), value.end());
}

std::vector<unsigned char> uid(std::string value)
{
	if (value.size() % 2 != 0)
		value.push_back('\0');
	return {value.begin(), value.end()};
}

/// The start of a CT instance in Explicit VR Little Endian: its SOP Class and Instance UIDs.
std::vector<unsigned char> instanceStart(std::string const& instance)
{
	std::vector<unsigned char> data;
	appendElement(data, 0x0008, 0x0016, "UI", uid(UID_CTImageStorage));
	appendElement(data, 0x0008, 0x0018, "UI", uid(instance));
	return data;
}

/// The rest of an instance whose pixel data is `pixelBytes` of samples: cheap to read (the samples stay in the
/// received bytes), costly only by its bytes.
std::vector<unsigned char> pixels(std::size_t pixelBytes)
{
	std::vector<unsigned char> data;
	std::vector<unsigned char> samples(pixelBytes);
	for (std::size_t i = 0; i < samples.size(); ++i)
		samples[i] = static_cast<unsigned char>(i * 7);
	appendElement(data, 0x7FE0, 0x0010, "OW", samples);
	return data;
}

/// The rest of an instance whose sequence holds `bytes` of empty items (8 bytes each): reading it builds some
/// thirty times its bytes, until the read's own bound ends it.
std::vector<unsigned char> emptyItems(std::size_t bytes)
{
	std::vector<unsigned char> data{0x08, 0x00, 0x15, 0x11, 'S', 'Q', 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
	for (std::size_t i = 0; i < bytes / 8; ++i)
		data.insert(data.end(), {0xFE, 0xFF, 0x00, 0xE0, 0, 0, 0, 0});
	data.insert(data.end(), {0xFE, 0xFF, 0xDD, 0xE0, 0, 0, 0, 0});
	return data;
}

/// The status of a C-STORE-RSP in the body of a P-DATA-TF of one PDV; -1 where there is none.
int storeStatus(std::vector<unsigned char> const& body)
{
	static unsigned char const statusTag[] = {0x00, 0x00, 0x00, 0x09, 0x02, 0x00, 0x00, 0x00};
	auto const at = std::search(body.begin(), body.end(), std::begin(statusTag), std::end(statusTag));
	if (body.size() < 6 || (body[5] & 1) == 0 || at == body.end() || body.end() - at < 10)
		return -1;
	return int(at[8]) | int(at[9]) << 8;
}

/// A latch: `count` arrivals open it.
class Latch
{
public:
	explicit Latch(std::size_t count)
		: m_left(count)
	{}
	void arriveAndWait()
	{
		std::unique_lock<std::mutex> lock(m_mutex);
		if (m_left > 0 && --m_left == 0)
			m_opened.notify_all();
		m_opened.wait(lock, [this] { return m_left == 0; });
	}

private:
	std::mutex m_mutex;
	std::condition_variable m_opened;
	std::size_t m_left;
};

/// What became of one peer's store.
struct Outcome
{
	int status = -1; ///< of the C-STORE-RSP; -1: none
	bool aborted = false; ///< A-ABORT instead
	int nextStatus = -1; ///< of a small store on the same association after a refusal
};

struct StoresAtOnce
{
	std::vector<Outcome> outcomes;
	std::vector<std::string> records;
	std::uint64_t mostHeld = 0;
	std::uint64_t heldAfter = 0;
	std::size_t residentGrowth = 0;
	std::size_t stored = 0;
	std::string failure; // set up
};

/// kPeers associations from the PACS, each storing an instance of its own whose data set ends in `rest`, at once:
/// each sends all but the last PDU of its data set, waits until every other did, and then sends its last. A peer
/// whose store was refused for room stores a small instance on the same association once every peer has its answer.
/// The SCP's associations hold `bound` together. Run in a process forked for it, whose growth of resident memory
/// is measured; what it found comes back through a file.
StoresAtOnce storeAtOnce(std::vector<unsigned char> const& rest, std::uint64_t bound)
{
	std::string const report = VT::scratchDir("held-together") + "/report";
	int const code = VT::exitCodeInChild([&] {
		std::ofstream out(report);
		Dicom::HeldTogether& account = Dicom::HeldTogether::associations();
		account.setBound(bound);
		account.resetMostHeld();
		std::mutex mutex;
		std::vector<std::string> records;
		std::atomic<std::size_t> stored{0};
		std::vector<Outcome> outcomes(kPeers);
		std::size_t const growth = VT::peakResidentGrowthOf([&] {
			VT::setClientSettings("VXLDCMCLIENT", kPort, 30);
			AdvancedDicomSCP scp(
				DicomPacsConfiguration("127.0.0.1", 14242, "ORTHANC"), [&](std::unique_ptr<DcmDataset>) { ++stored; });
			scp.setRefusalCallback([&](std::string const& reason) {
				std::lock_guard<std::mutex> const lock(mutex);
				records.push_back(reason);
			});
			if (!scp.isListening())
			{
				out << "failure the SCP does not listen\n";
				return;
			}
			Latch allButLast(kPeers);
			Latch allAnswered(kPeers);
			std::vector<std::thread> peers;
			for (std::size_t p = 0; p < kPeers; ++p)
				peers.emplace_back([&, p] {
					Outcome& outcome = outcomes[p];
					VT::RawPeer peer{int(kPort)};
					std::string const instance = "1.2.3.4.5.6." + std::to_string(p + 100);
					bool ok = peer.send(VT::associateRequest("VXLDCMCLIENT", "ORTHANC")) &&
						peer.receive(std::chrono::seconds(60)).type == 0x02 &&
						peer.send(VT::dataPdu(3, true, true, VT::storeCommand(UID_CTImageStorage, instance, 1))) &&
						peer.send(VT::dataPdu(3, false, false, instanceStart(instance)));
					// In PDUs of 64 KiB, as a PACS sends a large data set; the last one after the latch.
					constexpr std::size_t kPdu = std::size_t(1) << 16;
					std::size_t at = 0;
					for (; ok && rest.size() - at > kPdu; at += kPdu)
						ok = peer.send(VT::dataPdu(3, false, false,
							std::vector<unsigned char>(
								rest.begin() + std::ptrdiff_t(at), rest.begin() + std::ptrdiff_t(at + kPdu))));
					allButLast.arriveAndWait();
					if (ok &&
						peer.send(VT::dataPdu(
							3, false, true, std::vector<unsigned char>(rest.begin() + std::ptrdiff_t(at), rest.end()))))
					{
						// Bounded only so that a test that failed ends.
						auto const answer = peer.receive(std::chrono::seconds(120));
						outcome.aborted = answer.type == 0x07;
						if (answer.type == 0x04)
							outcome.status = storeStatus(answer.body);
					}
					// Every peer has its answer before any stores again: the room each data set took is free by
					// the time its peer is told.
					allAnswered.arriveAndWait();
					if (outcome.status != 0xA700)
						return;
					// The association goes on: a small instance is stored on it.
					std::vector<unsigned char> small = instanceStart(instance + ".1");
					std::vector<unsigned char> const samples = pixels(64);
					small.insert(small.end(), samples.begin(), samples.end());
					if (peer.send(
							VT::dataPdu(3, true, true, VT::storeCommand(UID_CTImageStorage, instance + ".1", 2))) &&
						peer.send(VT::dataPdu(3, false, true, small)))
					{
						auto const next = peer.receive(std::chrono::seconds(120));
						if (next.type == 0x04)
							outcome.nextStatus = storeStatus(next.body);
					}
				});
			for (std::thread& t : peers)
				t.join();
		});
		out << "growth " << growth << "\n";
		out << "mostHeld " << account.mostHeld() << "\n";
		out << "heldAfter " << account.held() << "\n";
		out << "stored " << stored.load() << "\n";
		for (Outcome const& o : outcomes)
			out << "outcome " << o.status << " " << o.aborted << " " << o.nextStatus << "\n";
		for (std::string const& r : records)
			out << "record " << r << "\n";
		return 0;
	});
	StoresAtOnce result;
	if (code != 0)
		result.failure = "the child process ended with " + std::to_string(code);
	std::ifstream in(report);
	for (std::string line; std::getline(in, line);)
	{
		std::istringstream fields(line);
		std::string key;
		fields >> key;
		if (key == "growth")
			fields >> result.residentGrowth;
		else if (key == "mostHeld")
			fields >> result.mostHeld;
		else if (key == "heldAfter")
			fields >> result.heldAfter;
		else if (key == "stored")
			fields >> result.stored;
		else if (key == "outcome")
		{
			Outcome o;
			fields >> o.status >> o.aborted >> o.nextStatus;
			result.outcomes.push_back(o);
		}
		else if (key == "record")
			result.records.push_back(line.substr(7));
		else if (key == "failure")
			result.failure = line.substr(8);
	}
	return result;
}

bool contains(std::string const& text, std::string const& part)
{
	return text.find(part) != std::string::npos;
}

/// The record of the store of `instance` among `records`; empty when there is none, or more than one.
std::string recordOf(std::vector<std::string> const& records, std::string const& instance)
{
	std::string found;
	for (std::string const& r : records)
		if (contains(r, "'" + instance + "'"))
		{
			if (!found.empty())
				return {};
			found = r;
		}
	return found;
}

constexpr char const* kRoomRefusal = "would have taken them past their bound of";

} // namespace

TEST(ScpHeldTogether, DataSetsArrivingAtOnceStayWithinOneBoundAndEachStoreRefusedForItIsAnsweredAndRecorded)
{
	// 32 data sets of 16 MiB (cheap to read) at once, 64 MiB together: before its last PDU, each peer has sent all
	// but what the system's buffers hold (a few MiB), so more arrive than fit. Those that fit are stored; each of
	// the others is dropped as it arrives, answered "out of resources" with a record naming it, and its
	// association goes on. Nothing is taken back from one that fit.
	std::uint64_t const bound = std::uint64_t(64) << 20;
	StoresAtOnce const r = storeAtOnce(pixels(std::size_t(16) << 20), bound);
	ASSERT_TRUE(r.failure.empty()) << r.failure;
	ASSERT_EQ(r.outcomes.size(), kPeers);
	EXPECT_LE(r.mostHeld, bound);
	EXPECT_EQ(r.heldAfter, 0u);
	std::size_t refused = 0;
	for (std::size_t p = 0; p < kPeers; ++p)
	{
		Outcome const& o = r.outcomes[p];
		SCOPED_TRACE("peer " + std::to_string(p));
		EXPECT_FALSE(o.aborted);
		std::string const record = recordOf(r.records, "1.2.3.4.5.6." + std::to_string(p + 100));
		if (o.status == 0xA700)
		{
			++refused;
			EXPECT_TRUE(contains(record, kRoomRefusal)) << record;
			EXPECT_EQ(o.nextStatus, 0) << "the association did not go on";
		}
		else
		{
			EXPECT_EQ(o.status, 0);
			EXPECT_TRUE(record.empty()) << record;
		}
	}
	EXPECT_GE(refused, 1u);
	EXPECT_LT(refused, kPeers);
	EXPECT_EQ(r.stored, kPeers) << "each peer stores one instance: its first, or the small one after a refusal";
	EXPECT_EQ(r.records.size(), refused) << ::testing::PrintToString(r.records);
}

TEST(ScpHeldTogether, ReadsThatBuildManyTimesTheirBytesAtOnceStayWithinOneBoundAndEachRefusalIsRecorded)
{
	// 32 data sets of 8 MiB of empty items at once: each read alone builds up to its own bound (64 MiB and twelve
	// times its bytes) before it is refused, some 5 GiB for all of them. Together they hold no more than the
	// bound beside their bytes; each store is refused (by its own bound, which aborts its association, or by what
	// the others hold), with a record naming its instance.
	std::uint64_t const bound = std::uint64_t(128) << 20;
	std::vector<unsigned char> const rest = emptyItems(std::size_t(8) << 20);
	StoresAtOnce const r = storeAtOnce(rest, bound);
	ASSERT_TRUE(r.failure.empty()) << r.failure;
	ASSERT_EQ(r.outcomes.size(), kPeers);
	EXPECT_EQ(r.heldAfter, 0u);
	// Past the bound only while one read held all of it, within its own bound.
	using Dicom::ReadWork;
	std::uint64_t const alone = ReadWork::slackBytesHeld + (ReadWork::bytesHeldPerByte + 1) * rest.size();
	EXPECT_LE(r.mostHeld, std::max(bound, alone));
	std::size_t forRoom = 0;
	std::size_t readWhole = 0;
	for (std::size_t p = 0; p < kPeers; ++p)
	{
		Outcome const& o = r.outcomes[p];
		SCOPED_TRACE("peer " + std::to_string(p));
		std::string const record = recordOf(r.records, "1.2.3.4.5.6." + std::to_string(p + 100));
		if (o.status == 0)
		{
			// Read alone, within its own bound (what the others built was given back by then).
			++readWhole;
			EXPECT_TRUE(record.empty()) << record;
			continue;
		}
		EXPECT_FALSE(record.empty()) << "no record, or more than one";
		if (o.status == 0xA700)
		{
			++forRoom;
			EXPECT_TRUE(contains(record, kRoomRefusal)) << record;
			EXPECT_EQ(o.nextStatus, 0) << "the association did not go on";
		}
		else
		{
			EXPECT_TRUE(o.aborted);
			// Refused by its own bound, or by what it held beside the others: either record states the memory taken.
			EXPECT_TRUE(VT::statesMeasuredCost(record, "memory") || contains(record, "more than their bound together"))
				<< record;
		}
	}
	EXPECT_GE(forRoom, 1u);
	EXPECT_EQ(r.records.size(), kPeers - readWhole) << ::testing::PrintToString(r.records);
	EXPECT_EQ(r.stored, forRoom + readWhole);
	// The account holds what a read touched and the bytes, the larger of the two: at most twice the bound, and one
	// read alone past it (an account that holds nothing else grants one read its own bound). Beside that the
	// process holds its peers' buffers.
	double const allowed = double(2 * bound + (std::uint64_t(512) << 20)) * VT::sanitizerMemoryGrowth;
	EXPECT_LE(double(r.residentGrowth), allowed) << (r.residentGrowth >> 20) << " MiB";
	std::cout << "Resident memory grew by " << (r.residentGrowth >> 20) << " MiB; the account held "
			  << (r.mostHeld >> 20) << " MiB at most.\n";
}

// The bound of what the shares hold together is paid by the bytes that arrived of their inputs: one slack for all
// and a rate per byte that arrived, within the ceiling. Many small inputs at once, which together the ceiling would
// hold, hold no more than their bytes pay for beside the one slack (some are refused); large inputs side by side, each
// holding somewhat more than its bytes, are all granted up to the ceiling.
TEST(ScpHeldTogether, WhatTheSharesHoldTogetherIsPaidByTheBytesThatArrived)
{
	using Dicom::HeldTogether;
	struct Case
	{
		char const* name;
		std::size_t inputs;
		std::uint64_t arrived;
		std::uint64_t built;
		bool allGranted;
	};
	std::uint64_t const mib = std::uint64_t(1) << 20;
	Case const cases[] = {
		// As much as the ceiling holds of 32 of them (half a slack in the plain build).
		{"32 inputs of 1 MiB, each building a 32nd of the ceiling", 32, mib, HeldTogether::associationsBound / 32,
			false},
		{"8 inputs of 64 MiB, each building half as much again", 8, 64 * mib, 96 * mib, true},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		HeldTogether account(HeldTogether::associationsBound);
		ASSERT_LE(c.inputs * c.built, account.bound());
		std::vector<std::unique_ptr<HeldTogether::Share>> shares;
		std::size_t granted = 0;
		for (std::size_t k = 0; k < c.inputs; ++k)
		{
			shares.push_back(std::make_unique<HeldTogether::Share>(account));
			if (shares.back()->arrived(c.arrived) && shares.back()->built(c.built))
				++granted;
		}
		// The bytes of an input count while it holds them: those of the first one refused too, until it was.
		std::uint64_t const paid =
			HeldTogether::slackHeld + HeldTogether::heldPerArrivedByte * std::min(granted + 1, c.inputs) * c.arrived;
		EXPECT_LE(account.mostHeld(), std::min(paid, account.bound()));
		if (c.allGranted)
		{
			EXPECT_EQ(granted, c.inputs);
		}
		else
		{
			EXPECT_LT(granted, c.inputs);
		}
		EXPECT_EQ(account.refusals(), c.inputs - granted);
		shares.clear();
		EXPECT_EQ(account.held(), 0u);
	}
}

// The instances a retrieval was handed stay with it until its load ends, and what they hold from their reads on is
// paid by the bytes they arrived in, together: 32 instances of 1 MiB of empty items, stored one after another on one
// association (so that what the associations hold at once is one of them), each some twenty times its bytes once
// read. Those past what the 32 MiB pay for beside one slack are answered "out of resources" with a record, and the
// association goes on; instances of 1 MiB of samples are all stored.
TEST(ScpHeldTogether, WhatTheInstancesOfARetrievalHoldIsPaidByTheBytesTheyArrivedIn)
{
	constexpr std::size_t kInstances = 32;
	for (bool const emptyItemsEach : {true, false})
	{
		SCOPED_TRACE(emptyItemsEach ? "empty items" : "samples");
		std::vector<unsigned char> const rest =
			emptyItemsEach ? emptyItems(std::size_t(1) << 20) : pixels(std::size_t(1) << 20);
		std::string const report = VT::scratchDir("held-by-retrieval") + "/report";
		int const code = VT::exitCodeInChild([&] {
			std::ofstream out(report);
			std::vector<std::unique_ptr<DcmDataset>> kept;
			std::vector<std::string> records;
			VT::setClientSettings("VXLDCMCLIENT", kPort, 30);
			AdvancedDicomSCP scp(DicomPacsConfiguration("127.0.0.1", 14242, "ORTHANC"),
				[&](std::unique_ptr<DcmDataset> dataset) { kept.push_back(std::move(dataset)); });
			scp.setRefusalCallback([&](std::string const& reason) { records.push_back(reason); });
			if (!scp.isListening())
				return 1;
			VT::RawPeer peer{int(kPort)};
			if (!peer.send(VT::associateRequest("VXLDCMCLIENT", "ORTHANC")) ||
				peer.receive(std::chrono::seconds(60)).type != 0x02)
				return 2;
			for (std::size_t k = 0; k < kInstances; ++k)
			{
				std::string const instance = "1.2.3.4.5.7." + std::to_string(k + 100);
				bool ok = peer.send(VT::dataPdu(3, true, true,
							  VT::storeCommand(UID_CTImageStorage, instance, Uint16(k + 1)))) &&
					peer.send(VT::dataPdu(3, false, false, instanceStart(instance)));
				constexpr std::size_t kPdu = std::size_t(1) << 16;
				for (std::size_t at = 0; ok && at < rest.size(); at += kPdu)
				{
					std::size_t const end = std::min(rest.size(), at + kPdu);
					ok = peer.send(VT::dataPdu(3, false, end == rest.size(),
						std::vector<unsigned char>(
							rest.begin() + std::ptrdiff_t(at), rest.begin() + std::ptrdiff_t(end))));
				}
				VT::RawPeer::Pdu const answer = ok ? peer.receive(std::chrono::seconds(120)) : VT::RawPeer::Pdu{};
				out << "status " << (answer.type == 0x04 ? storeStatus(answer.body) : -1) << "\n";
			}
			out << "kept " << kept.size() << "\n";
			for (std::string const& r : records)
				out << "record " << r << "\n";
			return 0;
		});
		ASSERT_EQ(code, 0);
		std::ifstream in(report);
		std::size_t stored = 0;
		std::size_t refused = 0;
		std::size_t kept = 0;
		std::vector<std::string> records;
		for (std::string line; std::getline(in, line);)
		{
			std::istringstream fields(line);
			std::string key;
			fields >> key;
			int status = -1;
			if (key == "status" && fields >> status)
			{
				stored += status == 0 ? 1 : 0;
				refused += status == 0xA700 ? 1 : 0;
			}
			else if (key == "kept")
				fields >> kept;
			else if (key == "record")
				records.push_back(line.substr(7));
		}
		EXPECT_EQ(stored + refused, kInstances) << "every store is answered, stored or out of resources";
		EXPECT_EQ(kept, stored);
		EXPECT_EQ(records.size(), refused) << ::testing::PrintToString(records);
		for (std::string const& record : records)
			EXPECT_TRUE(contains(record, "more than their bound together")) << record;
		if (emptyItemsEach)
		{
			EXPECT_GE(stored, 2u);
			// The sanitizers' builds grow the bound's rate beyond what these reads build there (see ReadWork).
			if (VT::sanitizerMemoryGrowth == 1)
			{
				EXPECT_GE(refused, 1u);
			}
		}
		else
		{
			EXPECT_EQ(stored, kInstances);
		}
	}
}
