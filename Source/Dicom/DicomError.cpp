/*
 * Delivers records to handlers in registration order under one recursive lock, or holds them back
 * while no handler is registered or a hold is on. The first handler registered while records are
 * held back and no hold is on receives them before it joins; releasing a hold passes them to all
 * handlers. Handles are counter values cast to pointers.
 */
#include "Dicom/DicomError.h"

#include <VexalumaFramework/Core/Log.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctag.h>
#include <dcmtk/dcmdata/dctagkey.h>

namespace Vexaluma::Dicom {

TagProxy::TagProxy(DcmTagKey const& key)
	: group(key.getGroup())
	, element(key.getElement())
{}

std::string TagProxy::toString() const
{
	// The toolkit returns an OFString; c_str() turns it into a std::string.
	return DcmTagKey(group, element).toString().c_str();
}

std::string TagProxy::tagName() const
{
	DcmTag tag(group, element);
	char const* name = tag.getTagName();
	return name ? name : "";
}

ErrorRecorder::~ErrorRecorder() = default;

void* ErrorRecorder::registerErrorHandler(Handler handler)
{
	if (!handler)
		return nullptr;
	std::lock_guard<std::recursive_mutex> const lock(m_mutex);
	// During a hold, held records stay put here and releaseRecords delivers them later.
	if (m_handlers.empty() && !m_heldBack.empty() && !m_holding)
	{
		// Only the first handler sees what was held back. If it throws, nothing is registered and the
		// records stay held back.
		for (Error const& error : m_heldBack)
			handler(error);
		m_heldBack.clear();
	}
	m_handlers.emplace_back(++m_lastHandle, std::move(handler));
	// The counter starts at zero and is incremented first, so the first handle is 1 and no handler
	// gets a null handle.
	return reinterpret_cast<void*>(m_lastHandle);
}

void ErrorRecorder::unregisterErrorHandler(void* handle)
{
	if (!handle)
		return;
	std::lock_guard<std::recursive_mutex> const lock(m_mutex);
	auto const id = reinterpret_cast<std::uintptr_t>(handle);
	for (auto it = m_handlers.begin(); it != m_handlers.end(); ++it)
	{
		if (it->first == id)
		{
			m_handlers.erase(it);
			return;
		}
	}
	VEXALUMA_LOG(Log::Level::Debug, "DICOM", "Cannot unregisterErrorHandler. The given handler is not registered.");
}

void ErrorRecorder::registerError(Error const& error) const
{
	std::lock_guard<std::recursive_mutex> const lock(m_mutex);
	if (m_handlers.empty() || m_holding)
	{
		m_heldBack.push_back(error);
		return;
	}
	for (auto const& entry : m_handlers)
		entry.second(error);
}

void ErrorRecorder::holdRecords()
{
	std::lock_guard<std::recursive_mutex> const lock(m_mutex);
	m_holding = true;
}

void ErrorRecorder::releaseRecords()
{
	std::lock_guard<std::recursive_mutex> const lock(m_mutex);
	m_holding = false;
	// Without handlers, the records stay held back; since m_holding is now false, the next
	// registerErrorHandler delivers them.
	if (m_handlers.empty())
		return;
	// Moving the records out first lets a handler record again on this recorder without touching
	// the vector being iterated; clear() turns the moved-from vector into a known empty state.
	std::vector<Error> const held = std::move(m_heldBack);
	m_heldBack.clear();
	for (Error const& error : held)
		for (auto const& entry : m_handlers)
			entry.second(error);
}

void ErrorRecorder::registerError(int code, int type, std::string const& message, TagProxy tag) const
{
	registerError(Error(code, type, message, tag));
}

void ErrorRecorder::copyRecorderStateFrom(ErrorRecorder const& other)
{
	if (&other == this)
		return;
	// Locks both mutexes without deadlock, even if two recorders copy from each other at once.
	std::scoped_lock const lock(m_mutex, other.m_mutex);
	m_handlers = other.m_handlers;
	m_lastHandle = other.m_lastHandle;
	m_heldBack = other.m_heldBack;
}

void* ErrorRecorder::forwardErrors(ErrorRecorder const* target)
{
	if (!target)
		return nullptr;
	return registerErrorHandler([target](Error const& error) { target->registerError(error); });
}

} // namespace Vexaluma::Dicom
