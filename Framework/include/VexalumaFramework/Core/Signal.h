#pragma once
// Signals and slots. A slot is a callable; connecting returns a Connection handle, and dropping the handle
// does not disconnect. Slots connected with a SignalReceiver are disconnected when the receiver is destroyed,
// whichever of signal and receiver goes first. A slot may disconnect itself or others, or destroy the object
// that owns the signal, while the signal is being emitted.
#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

namespace Vexaluma {

namespace SignalDetail {
struct ConnectionState
{
	std::atomic<bool> connected{true};
};
struct NullMutex
{
	void lock() {}
	void unlock() {}
};
} // namespace SignalDetail

/// A handle to one connection. Default-constructed or outlived by its signal, it is not connected.
class Connection
{
public:
	Connection() = default;
	explicit Connection(std::weak_ptr<SignalDetail::ConnectionState> state)
		: m_state(std::move(state))
	{}

	void disconnect()
	{
		if (auto s = m_state.lock())
			s->connected = false;
	}
	bool connected() const
	{
		auto s = m_state.lock();
		return s && s->connected;
	}

private:
	std::weak_ptr<SignalDetail::ConnectionState> m_state;
};

/// A base for objects whose member slots must not be called after they are gone: every connection made
/// with the receiver ends when it is destroyed. Copies start without connections.
class SignalReceiver
{
protected:
	SignalReceiver() = default;
	SignalReceiver(SignalReceiver const&) {}
	SignalReceiver& operator=(SignalReceiver const&) { return *this; }
	~SignalReceiver() { disconnectAllSignals(); }

	/// Ends every connection made with this receiver.
	void disconnectAllSignals()
	{
		std::vector<Connection> connections;
		{
			std::lock_guard<std::mutex> lock(m_receiverMutex);
			connections.swap(m_receiverConnections);
		}
		for (auto& c : connections)
			c.disconnect();
	}

private:
	template <bool, class...>
	friend class SignalImpl;

	void trackConnection(Connection connection)
	{
		std::lock_guard<std::mutex> lock(m_receiverMutex);
		m_receiverConnections.erase(std::remove_if(m_receiverConnections.begin(), m_receiverConnections.end(),
										[](Connection const& c) { return !c.connected(); }),
			m_receiverConnections.end());
		m_receiverConnections.push_back(std::move(connection));
	}

	std::mutex m_receiverMutex;
	std::vector<Connection> m_receiverConnections;
};

/// A signal with arguments Args. ThreadSafe adds a mutex around the slot list, so that connecting and
/// emitting may happen on different threads; slots are always called outside that mutex.
/// Copying a signal gives a signal without slots; assigning one leaves the target's slots alone.
template <bool ThreadSafe, class... Args>
class SignalImpl
{
public:
	using Slot = std::function<void(Args...)>;

	SignalImpl() = default;
	SignalImpl(SignalImpl const&) {}
	SignalImpl& operator=(SignalImpl const&) { return *this; }
	~SignalImpl() { disconnectAll(); }

	Connection connect(Slot slot)
	{
		auto record = std::make_shared<Record>();
		record->state = std::make_shared<SignalDetail::ConnectionState>();
		record->slot = std::move(slot);
		Connection connection(record->state);
		std::lock_guard<Mutex> lock(m_mutex);
		prune();
		m_records.push_back(std::move(record));
		return connection;
	}

	/// Calls receiver->slot(args...); ends when the receiver is destroyed.
	template <class T, class... SlotArgs>
	Connection connect(T* receiver, void (T::*slot)(SlotArgs...))
	{
		static_assert(std::is_base_of_v<SignalReceiver, T>, "the receiver must derive from SignalReceiver");
		Connection c = connect([receiver, slot](Args... args) { (receiver->*slot)(args...); });
		static_cast<SignalReceiver*>(receiver)->trackConnection(c);
		return c;
	}

	/// Calls a callable whose life is tied to the receiver.
	template <class T>
	Connection connect(T* receiver, Slot slot)
	{
		static_assert(std::is_base_of_v<SignalReceiver, T>, "the receiver must derive from SignalReceiver");
		Connection c = connect(std::move(slot));
		static_cast<SignalReceiver*>(receiver)->trackConnection(c);
		return c;
	}

	/// Calls every connected slot in the order of connection. Slots connected during the emission are first
	/// called by the next one; slots disconnected during it are not called any more.
	void emitSignal(Args... args)
	{
		std::vector<std::shared_ptr<Record>> snapshot;
		{
			std::lock_guard<Mutex> lock(m_mutex);
			snapshot = m_records;
		}
		for (auto const& record : snapshot)
		{
			if (record->state->connected)
				record->slot(args...);
		}
	}

	void disconnectAll()
	{
		std::lock_guard<Mutex> lock(m_mutex);
		for (auto& record : m_records)
			record->state->connected = false;
		m_records.clear();
	}

	/// Number of slots still connected.
	std::size_t numConnections() const
	{
		std::lock_guard<Mutex> lock(m_mutex);
		return static_cast<std::size_t>(std::count_if(
			m_records.begin(), m_records.end(), [](auto const& r) { return r->state->connected.load(); }));
	}

private:
	struct Record
	{
		std::shared_ptr<SignalDetail::ConnectionState> state;
		Slot slot;
	};
	using Mutex = std::conditional_t<ThreadSafe, std::mutex, SignalDetail::NullMutex>;

	void prune()
	{
		m_records.erase(
			std::remove_if(m_records.begin(), m_records.end(), [](auto const& r) { return !r->state->connected; }),
			m_records.end());
	}

	mutable Mutex m_mutex;
	std::vector<std::shared_ptr<Record>> m_records;
};

template <class... Args>
using Signal = SignalImpl<false, Args...>;

} // namespace Vexaluma
