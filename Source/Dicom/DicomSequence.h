#pragma once
// Typed access to sequence attributes: a sequence element owns one typed item object per item of the
// attribute, re-creates them from the dataset, appends items, validates them and reports their problems.
#include "Dicom/DicomElement.h"
#include "Dicom/DicomError.h"
#include "Dicom/DicomHeldSequence.h"

#include <VexalumaFramework/Config/Configurable.h>
#include <VexalumaFramework/Config/Properties.h>
#include <VexalumaFramework/Core/Log.h>
#include <VexalumaFramework/Core/Utils.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

class DcmPixelItem;
class DcmPixelSequence;

namespace Vexaluma::Dicom {

/// The items of a sequence, the fragments of encapsulated pixel data and the elements of an item, in their
/// order, gathered in one pass. The toolkit's getItem(k) and getElement(k) seek from the first entry on every
/// call, so a loop over indices costs the square of the count; loops walk these lists instead.
std::vector<DcmItem*> itemsOf(DcmSequenceOfItems& sequence);
std::vector<DcmPixelItem*> fragmentsOf(DcmPixelSequence& sequence);
std::vector<DcmElement*> elementsOf(DcmItem& item);

/// One item of a sequence: the base of the item classes, which declare their elements in their
/// constructor, bound to the wrapped item. The wrapped toolkit item is not owned.
class SequenceItem : public ElementList, public ErrorRecorder, public ::Vexaluma::Utils::NotCopyable
{
public:
	explicit SequenceItem(DcmItem& item)
		: m_item(&item)
	{}
	~SequenceItem() override;

	DcmItem& dataset() override { return *m_item; }

private:
	DcmItem* m_item;
};

/// A sequence item that is also a framework Configurable, so that a whole sequence can be written to and
/// read from Properties.
class ConfigurableSequenceItem : public SequenceItem, public Configurable
{
public:
	explicit ConfigurableSequenceItem(DcmItem& item)
		: SequenceItem(item)
	{}

	/// Sets parameter `name` of `p` to the element's value when the element is valid, otherwise to
	/// `defaultValue`; the default is `defaultValue` either way.
	template <typename T>
	static void getElement(Properties& p, Element<T> const& element, std::string const& name, T const& defaultValue)
	{
		if (element.isValid())
			p.setParam(name, element.value(defaultValue), defaultValue);
		else
			p.setParam(name, defaultValue, defaultValue);
	}

	/// Writes parameter `name` of `p` into the element when it is there and readable as T.
	template <typename T>
	static void setElement(Properties const& p, Element<T>& element, std::string const& name)
	{
		T value{};
		if (p.param(name, value))
			element.setValue(value);
	}
};

/// The untyped part of a sequence: an element (search into nested sequences always off) that is also an
/// error recorder. The records of its items reach it; they go further only where an owner registers a
/// handler on the sequence.
class SequenceBase : public ElementBase, public ErrorRecorder
{
public:
	SequenceBase(ElementList& list, ElementTag const& tag, Type type)
		: ElementBase(list, tag, type, false)
	{}
	SequenceBase(DcmItem& item, ElementTag const& tag, Type type)
		: ElementBase(item, tag, type, false)
	{}
	~SequenceBase() override;

	bool isValid() const override = 0;
	/// Records missing mandatory (unless skipMandatory) and invalid elements of every item on this sequence.
	virtual void checkErrors(bool skipMandatory) const = 0;

	using ErrorRecorder::registerError;

protected:
	/// The shared part of checkErrors: walks the elements of one item.
	void checkItemErrors(ElementList const& item, bool skipMandatory) const;
	/// Finds or creates the attribute and appends an empty item; throws value_error on failure.
	DcmItem& appendToolkitItem();
	/// The toolkit sequence in the bound item, or null (absent, or not a sequence).
	DcmSequenceOfItems* toolkitSequence() const;
	/// Checks `isValid` of the elements of one item: false when an element exists and is not valid.
	static bool itemElementsValid(ElementList const& item);
};

/// A sequence whose items are of type T (derived from SequenceItem).
///
/// T needs a constructor from DcmItem& (used by reload) and, where insertItem is used, one from
/// (DcmItem&, bool), which insertItem calls with true. reload and insertItem are not virtual. Pointers to
/// items become invalid on reload.
template <typename T>
class Sequence : public SequenceBase
{
public:
	Sequence(ElementList& list, ElementTag const& tag, Type type)
		: SequenceBase(list, tag, type)
	{
		reload();
	}
	Sequence(DcmItem& item, ElementTag const& tag, Type type)
		: SequenceBase(item, tag, type)
	{
		reload();
	}
	~Sequence() override
	{
		// Items go first, in list order, while the recorder they forward to still exists.
		for (auto& item : m_items)
			item.reset();
	}

	/// Not valid when empty, or when an element of an item exists but is not valid.
	bool isValid() const override
	{
		if (m_items.empty())
			return false;
		for (auto const& item : m_items)
			if (!itemElementsValid(*item))
				return false;
		return true;
	}

	void checkErrors(bool skipMandatory) const override
	{
		for (auto const& item : m_items)
			checkItemErrors(*item, skipMandatory);
	}

	/// Discards the items and re-creates one per item of the attribute in the bound item.
	void reload()
	{
		m_items.clear();
		DcmSequenceOfItems* sequence = toolkitSequence();
		if (!sequence)
			return;
		for (DcmItem* item : itemsOf(*sequence))
			adopt(std::make_unique<T>(*item));
	}

	/// Appends a new item to the attribute (creating it when missing) and returns the new T.
	T* insertItem()
	{
		DcmItem& item = appendToolkitItem();
		return adopt(std::make_unique<T>(item, true));
	}

	std::size_t size() const { return m_items.size(); }
	bool empty() const { return m_items.empty(); }
	T& operator[](std::size_t i) { return *m_items[i]; }
	T const& operator[](std::size_t i) const { return *m_items[i]; }
	T* at(std::size_t i) const { return i < m_items.size() ? m_items[i].get() : nullptr; }

	/// The items, one per item of the attribute, in dataset order.
	std::vector<std::unique_ptr<T>> m_items;

private:
	T* adopt(std::unique_ptr<T> item)
	{
		T* raw = item.get();
		// Records the item made while it was built arrive here now.
		raw->registerErrorHandler([this](Error const& error) { registerError(error); });
		m_items.push_back(std::move(item));
		return raw;
	}
};

namespace Detail {
// Owns a toolkit item for the typed item built over it: it is made first and goes last.
struct OwnedToolkitItem
{
	explicit OwnedToolkitItem(std::unique_ptr<DcmItem> item)
		: owned(std::move(item))
	{}
	std::unique_ptr<DcmItem> owned;
};

template <typename T>
class OwningItem : private OwnedToolkitItem, public T
{
public:
	explicit OwningItem(std::unique_ptr<DcmItem> item)
		: OwnedToolkitItem(std::move(item))
		, T(*owned)
	{}
};
} // namespace Detail

/// A sequence of one item per frame, whose typed items are made when asked for and dropped by the caller. A typed
/// item holds a few kilobytes of accessors, far more than a small frame's item in the file: a dataset of many small
/// frames would otherwise hold many times its size once per frame. The sequence keeps the toolkit items, or, where
/// the attribute holds its items encoded (HeldSequence), parses each item when asked for it and lets the caller
/// drop it with its typed item.
///
/// T needs the constructors that Sequence<T> asks for. Records of an item reach the sequence while the item lives.
template <typename T>
class LazySequence : public SequenceBase
{
public:
	LazySequence(ElementList& list, ElementTag const& tag, Type type)
		: SequenceBase(list, tag, type)
	{
		reload();
	}

	/// Not valid when empty, or when an element of an item exists but is not valid.
	bool isValid() const override
	{
		if (empty())
			return false;
		for (std::size_t i = 0; i < size(); ++i)
			if (auto const typed = item(i); !typed || !itemElementsValid(*typed))
				return false;
		return true;
	}

	void checkErrors(bool skipMandatory) const override
	{
		for (std::size_t i = 0; i < size(); ++i)
			if (auto const typed = item(i))
				checkItemErrors(*typed, skipMandatory);
	}

	/// Takes the items of the attribute in the bound item again.
	void reload()
	{
		m_toolkitItems.clear();
		m_held = nullptr;
		m_heldCount = 0;
		DcmSequenceOfItems* sequence = toolkitSequence();
		if (!sequence)
			return;
		if (auto* held = dynamic_cast<HeldSequence*>(sequence); held && held->held())
		{
			m_held = held;
			m_heldCount = held->card();
			return;
		}
		m_toolkitItems = itemsOf(*sequence);
	}

	/// Appends a new item to the attribute (creating it when missing) and returns its typed item.
	std::unique_ptr<T> insertItem()
	{
		unhold();
		DcmItem& added = appendToolkitItem();
		m_toolkitItems.push_back(&added);
		return bound(std::make_unique<T>(added, true));
	}

	std::size_t size() const { return m_held ? m_heldCount : m_toolkitItems.size(); }
	bool empty() const { return size() == 0; }
	/// The typed item `i`, made now; null past the end.
	std::unique_ptr<T> item(std::size_t i) const
	{
		if (std::unique_ptr<DcmItem> parsed = heldItem(i))
			return bound(std::make_unique<Detail::OwningItem<T>>(std::move(parsed)));
		DcmItem* const plain = i < m_toolkitItems.size() ? m_toolkitItems[i] : nullptr;
		return plain ? bound(std::make_unique<T>(*plain)) : nullptr;
	}
	/// The toolkit item `i` (for held items, parsed now and owned by what is returned); null past the end.
	std::shared_ptr<DcmItem> toolkitItem(std::size_t i) const
	{
		if (std::unique_ptr<DcmItem> parsed = heldItem(i))
			return std::shared_ptr<DcmItem>(std::move(parsed));
		DcmItem* const plain = i < m_toolkitItems.size() ? m_toolkitItems[i] : nullptr;
		return plain ? std::shared_ptr<DcmItem>(std::shared_ptr<DcmItem>(), plain) : nullptr;
	}

private:
	std::unique_ptr<T> bound(std::unique_ptr<T> item) const
	{
		item->registerErrorHandler([this](Error const& error) { registerError(error); });
		return item;
	}

	// Item `i` parsed from the held sequence; null when the items are not held (any more).
	std::unique_ptr<DcmItem> heldItem(std::size_t i) const
	{
		if (!m_held || i >= m_heldCount)
			return nullptr;
		if (std::unique_ptr<DcmItem> parsed = m_held->parseItem(i))
			return parsed;
		// Something needed the items as toolkit objects meanwhile: they are in the sequence now.
		unhold();
		return nullptr;
	}

	void unhold() const
	{
		if (!m_held)
			return;
		m_toolkitItems = itemsOf(*m_held);
		m_held = nullptr;
		m_heldCount = 0;
	}

	mutable std::vector<DcmItem*> m_toolkitItems;
	mutable HeldSequence* m_held = nullptr;
	mutable std::size_t m_heldCount = 0;
};

/// Upper bound on the number of items that configure() creates from "nElements".
inline constexpr int maxConfiguredSequenceItems = 65536;

/// A sequence that round-trips through Properties: "nElements" and one block "0", "1", ... per item.
template <typename T>
class ConfigurableSequence : public Sequence<T>, public Configurable
{
public:
	/// defaultElementCount: the default of "nElements"; negative means the current number of items.
	ConfigurableSequence(ElementList& list, ElementTag const& tag, ElementBase::Type type, int defaultElementCount)
		: Sequence<T>(list, tag, type)
		, m_defaultElementCount(defaultElementCount)
	{}
	ConfigurableSequence(DcmItem& item, ElementTag const& tag, ElementBase::Type type, int defaultElementCount)
		: Sequence<T>(item, tag, type)
		, m_defaultElementCount(defaultElementCount)
	{}

	void configure(Properties const* p) override
	{
		if (!p)
			return;
		Configurable::configure(p);
		int count = int(this->m_items.size());
		p->param("nElements", count);
		if (count > maxConfiguredSequenceItems)
		{
			this->registerError(Error::InvalidValue, Error::Failure,
				fmt::format("Number of sequence items {} exceeds the limit of {}; only {} are used", count,
					maxConfiguredSequenceItems, maxConfiguredSequenceItems),
				this->tag());
			count = maxConfiguredSequenceItems;
		}
		for (int i = 0; i < count; ++i)
		{
			if (std::size_t(i) >= this->m_items.size())
				this->insertItem()->configureDefaults();
			if (Properties const* block = p->subProperties(std::to_string(i)))
				this->m_items[std::size_t(i)]->configure(block);
		}
	}

	void configuration(Properties* p) const override
	{
		if (!p)
			return;
		Configurable::configuration(p);
		int const count = int(this->m_items.size());
		p->setParam("nElements", count, m_defaultElementCount < 0 ? count : m_defaultElementCount);
		for (int i = 0; i < count; ++i)
		{
			Properties* block = p->subProperties(std::to_string(i), true);
			if (!block)
				break;
			this->m_items[std::size_t(i)]->configuration(block);
		}
	}

	void configureDefaults() override
	{
		for (int pass = 0; pass < 2; ++pass)
		{
			Properties p;
			configuration(&p);
			p.setToDefaultParams();
			configure(&p);
		}
	}

	int defaultElementCount() const { return m_defaultElementCount; }

protected:
	int m_defaultElementCount;
};

} // namespace Vexaluma::Dicom
