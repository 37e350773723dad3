#pragma once
// Small general-purpose types: a non-copyable base, type-safe flag sets, a value-or-error result and
// sampling of a tabulated function.
#include <VexalumaFramework/Core/Math.h>

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace Vexaluma::Utils {

/// A base that forbids copying and moving.
class NotCopyable
{
protected:
	NotCopyable() = default;
	~NotCopyable() = default;

public:
	NotCopyable(NotCopyable const&) = delete;
	NotCopyable& operator=(NotCopyable const&) = delete;
	NotCopyable(NotCopyable&&) = delete;
	NotCopyable& operator=(NotCopyable&&) = delete;
};

/// A set of bit flags of the enumeration E.
template <class E>
class Flags
{
public:
	using Underlying = std::underlying_type_t<E>;

	constexpr Flags() = default;
	constexpr Flags(E flag)
		: m_value(static_cast<int>(flag))
	{}
	constexpr explicit Flags(int value)
		: m_value(value)
	{}

	constexpr int value() const { return m_value; }
	constexpr bool testFlag(E flag) const
	{
		int const f = static_cast<int>(flag);
		return f == 0 ? m_value == 0 : (m_value & f) == f;
	}
	constexpr Flags& setFlag(E flag, bool on = true)
	{
		m_value = on ? (m_value | static_cast<int>(flag)) : (m_value & ~static_cast<int>(flag));
		return *this;
	}
	constexpr explicit operator bool() const { return m_value != 0; }

	constexpr Flags operator|(Flags other) const { return Flags(m_value | other.m_value); }
	constexpr Flags operator&(Flags other) const { return Flags(m_value & other.m_value); }
	constexpr Flags operator|(E flag) const { return Flags(m_value | static_cast<int>(flag)); }
	constexpr Flags operator&(E flag) const { return Flags(m_value & static_cast<int>(flag)); }
	constexpr Flags& operator|=(Flags other)
	{
		m_value |= other.m_value;
		return *this;
	}
	constexpr Flags& operator&=(Flags other)
	{
		m_value &= other.m_value;
		return *this;
	}
	constexpr bool operator==(Flags other) const { return m_value == other.m_value; }
	constexpr bool operator!=(Flags other) const { return m_value != other.m_value; }

private:
	int m_value = 0;
};

/// The error side of an Expected, built with makeUnexpected.
template <class E>
class Unexpected
{
public:
	explicit Unexpected(E error)
		: m_error(std::move(error))
	{}
	E const& error() const& { return m_error; }
	E& error() & { return m_error; }
	E&& error() && { return std::move(m_error); }

private:
	E m_error;
};

template <class E>
Unexpected<std::decay_t<E>> makeUnexpected(E&& error)
{
	return Unexpected<std::decay_t<E>>(std::forward<E>(error));
}

/// Thrown by Expected::value() on an error and by Expected::error() on a value.
class BadExpectedAccess : public std::logic_error
{
public:
	using std::logic_error::logic_error;
};

/// Either a value of T or an error of E.
template <class T, class E>
class Expected
{
public:
	Expected(T value)
		: m_data(std::in_place_index<0>, std::move(value))
	{}
	template <class G>
	Expected(Unexpected<G> error)
		: m_data(std::in_place_index<1>, std::move(error).error())
	{}

	bool hasValue() const { return m_data.index() == 0; }
	explicit operator bool() const { return hasValue(); }

	T& value() &
	{
		check(true);
		return std::get<0>(m_data);
	}
	T const& value() const&
	{
		check(true);
		return std::get<0>(m_data);
	}
	T&& value() &&
	{
		check(true);
		return std::get<0>(std::move(m_data));
	}
	E const& error() const&
	{
		check(false);
		return std::get<1>(m_data);
	}
	E& error() &
	{
		check(false);
		return std::get<1>(m_data);
	}
	template <class U>
	T valueOr(U&& fallback) const&
	{
		return hasValue() ? std::get<0>(m_data) : static_cast<T>(std::forward<U>(fallback));
	}

	T* operator->() { return &value(); }
	T const* operator->() const { return &value(); }
	T& operator*() & { return value(); }
	T const& operator*() const& { return value(); }

private:
	void check(bool wantValue) const
	{
		if (hasValue() != wantValue)
			throw BadExpectedAccess(wantValue ? "Expected holds an error" : "Expected holds a value");
	}
	std::variant<T, E> m_data;
};

/// Samples a tabulated function at x. xs must be ascending and as long as ys (a shorter one of the two
/// limits the table). At or before xs[0] gives ys[0]; at or after the last position gives the last value;
/// otherwise the neighbours with xs[j-1] <= x <= xs[j] are found by bisection and blended with
/// blend(ys[j-1], ys[j], t), t = (x - xs[j-1]) / (xs[j] - xs[j-1]). An empty table gives T{}.
template <class T, class F>
T sampleFromSequence(std::vector<double> const& xs, std::vector<T> const& ys, double x, F blend)
{
	std::size_t const n = std::min(xs.size(), ys.size());
	if (n == 0)
		return T{};
	if (!(x > xs[0]))
		return ys[0];
	if (x >= xs[n - 1])
		return ys[n - 1];
	int const lower =
		Math::BisectionSearch(0, static_cast<int>(n - 1), [&](int i) { return x >= xs[static_cast<std::size_t>(i)]; });
	std::size_t const a = static_cast<std::size_t>(lower);
	double const span = xs[a + 1] - xs[a];
	double const t = span > 0.0 ? (x - xs[a]) / span : 0.0;
	return blend(ys[a], ys[a + 1], t);
}

} // namespace Vexaluma::Utils
