/*
 * Copies the Encrypted Attributes Sequence of a set's first frame into a named properties block on
 * load, and writes that block back as the sequence on save. The item class maps its two attributes
 * to two keys of one item block, and ConfigurableSequence walks the items for the extension. Load
 * and save act only on frame (0, 0) with a dataset. Save bounds the announced item count before it
 * hands the block to the sequence.
 */
#include "Dicom/EncryptedAttributesExtension.h"

#include "Dicom/DicomIOD.h"

#include <VexalumaFramework/Data/Data.h>
#include <VexalumaFramework/Data/SharedImageSet.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <fmt/format.h>

#include <algorithm>

namespace Vexaluma::Dicom {

namespace {

constexpr char const* transferSyntaxKey = "encryptedContentTransferSyntaxUID";
constexpr char const* contentKey = "encryptedContent";

bool isFirstFrame(FrameDescriptor const& frame)
{
	// The iod test keeps load and save from dereferencing a missing dataset; every other frame is
	// skipped, so the sequence is read and written once per set.
	return frame.imageIndex == 0 && frame.sliceIndex == 0 && frame.iod;
}

/// The highest index among the item blocks ("0", "1", ... without leading zeros) plus one; 0 without any.
int describedItemCount(Properties const& block)
{
	int count = 0;
	for (Properties const* sub : block.subProperties())
	{
		std::string const& name = sub->name();
		// Only canonical decimal names count: "3" gives 4, while "03", "" or "x" are skipped, and
		// the nine-digit limit keeps std::stoi within int. Blocks "0" and "5" give 6.
		if (name.empty() || name.size() > 9 || (name.size() > 1 && name[0] == '0') ||
			!std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
			continue;
		count = std::max(count, std::stoi(name) + 1);
	}
	return count;
}

} // namespace

EncrypedAttributesItem::EncrypedAttributesItem(DcmItem& item, bool)
	: ConfigurableSequenceItem(item)
	, transferSyntaxUid(item, DCM_EncryptedContentTransferSyntaxUID, ElementBase::Mandatory)
	, content(item, DCM_EncryptedContent, ElementBase::Mandatory)
{}

void EncrypedAttributesItem::configuration(Properties* p) const
{
	if (!p)
		return;
	if (transferSyntaxUid.isValid())
		p->setParam(transferSyntaxKey, transferSyntaxUid.value());
	if (content.isValid())
		p->setParam(contentKey, content.value());
}

void EncrypedAttributesItem::configure(Properties const* p)
{
	if (!p)
		return;
	std::string uid;
	if (p->param(transferSyntaxKey, uid))
		transferSyntaxUid.setValue(uid);
	std::vector<unsigned char> bytes;
	if (p->param(contentKey, bytes))
		content.setValue(std::move(bytes));
}

std::vector<std::unique_ptr<Data>> EncryptedAttributesExtension::load(
	FrameDescriptor const& frame, SharedImageSet& set) const
{
	if (!isFirstFrame(frame))
		return {};
	ConfigurableSequence<EncrypedAttributesItem> sequence(
		*frame.iod, DcmTag(DCM_EncryptedAttributesSequence), ElementBase::Optional, 0);
	if (!sequence.isValid())
		return {};
	// The block is created when absent, so a set loaded with a valid sequence carries it.
	if (Properties* block = set.properties().subProperties(name(), true))
		sequence.configuration(block);
	return {};
}

void EncryptedAttributesExtension::save(FrameDescriptor const& frame, SharedImageSet const& set) const
{
	if (!isFirstFrame(frame))
		return;
	Properties const* block = set.properties().subProperties(name());
	if (!block)
		return;
	ConfigurableSequence<EncrypedAttributesItem> sequence(
		*frame.iod, DcmTag(DCM_EncryptedAttributesSequence), ElementBase::Optional, 0);
	int const held = static_cast<int>(sequence.size());
	int requested = held;
	block->param("nElements", requested);
	// Example: 2 items held and blocks "0" to "3" described give a limit of 4. A "nElements" of 3
	// passes unchanged, while 7 is clamped to 4 and -1 to 0, each with a warning.
	int const limit = std::max(held, describedItemCount(*block));
	if (requested >= 0 && requested <= limit)
	{
		sequence.configure(block);
		return;
	}
	int const count = std::clamp(requested, 0, limit);
	registerError(Error::InvalidValue, Error::Warning,
		fmt::format("The image set's properties announce {} encrypted attributes items but describe {}; {} are written",
			requested, limit, count),
		DCM_EncryptedAttributesSequence);
	// A copy is edited because the set's block is const; only the copy's "nElements" differs.
	Properties bounded(*block);
	bounded.setParam("nElements", count);
	sequence.configure(&bounded);
}

} // namespace Vexaluma::Dicom
