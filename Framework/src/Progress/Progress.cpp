/*
 * Reports progress of work through Task, a move-only handle. A Task registers its TaskState with a
 * Progress, pushes every change and removes the state when ended or destroyed. Progress keeps the
 * active states under a mutex and calls the onTask hooks after releasing it, so a hook may call
 * activeTasks. Cancellation is a separate atomic flag that tasks poll through wasCanceled.
 */
#include <VexalumaFramework/Progress/Progress.h>

#include <algorithm>

namespace Vexaluma {

// ---- Task ----

Progress::Task::Task() = default;

Progress::Task::Task(Progress* progress, int numSteps, std::string description)
	: m_progress(progress)
{
	m_state.numSteps = numSteps;
	m_state.description = std::move(description);
	if (m_progress)
		m_state.id = m_progress->startTask(m_state);
}

Progress::Task::Task(Task&& other) noexcept
	: m_progress(other.m_progress)
	, m_state(std::move(other.m_state))
{
	other.m_progress = nullptr;
}

// Ends the task this handle held before taking over the other's, so the old state does not stay
// listed as active.
Progress::Task& Progress::Task::operator=(Task&& other) noexcept
{
	if (this != &other)
	{
		end();
		m_progress = other.m_progress;
		m_state = std::move(other.m_state);
		other.m_progress = nullptr;
	}
	return *this;
}

Progress::Task::~Task()
{
	end();
}

// m_progress is cleared before endTask runs, so a second end, the destructor or a moved-from
// handle does nothing.
void Progress::Task::end()
{
	if (!m_progress)
		return;
	m_state.ended = true;
	Progress* p = m_progress;
	m_progress = nullptr;
	p->endTask(m_state);
}

void Progress::Task::setNumSteps(int numSteps)
{
	m_state.numSteps = numSteps;
	update();
}

void Progress::Task::setCurrentStep(int step)
{
	m_state.currentStep = step;
	update();
}

void Progress::Task::incrementStep(int n)
{
	m_state.currentStep += n;
	update();
}

void Progress::Task::setDescription(std::string description)
{
	m_state.description = std::move(description);
	update();
}

void Progress::Task::update()
{
	if (m_progress)
		m_progress->changeTask(m_state);
}

bool Progress::Task::wasCanceled() const
{
	return m_progress && m_progress->isCanceled();
}

// ---- Progress ----

Progress::~Progress() = default;

Progress::Task Progress::addTask(int numSteps, std::string const& description)
{
	return Task(this, numSteps, description);
}

void Progress::cancel()
{
	m_canceled.store(true);
}

void Progress::resetCancel()
{
	m_canceled.store(false);
}

std::vector<Progress::TaskState> Progress::activeTasks() const
{
	std::lock_guard<std::mutex> lock(m_mutex);
	return m_tasks;
}

// Ids are drawn under the lock, so concurrent tasks get distinct ids. The Task stores the id for
// later lookups.
int Progress::startTask(TaskState const& state)
{
	TaskState s = state;
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		s.id = m_nextId++;
		m_tasks.push_back(s);
	}
	onTaskStarted(s);
	return s.id;
}

// An id no longer listed is not re-added, but the hook still fires.
void Progress::changeTask(TaskState const& state)
{
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		auto it = std::find_if(m_tasks.begin(), m_tasks.end(), [&](TaskState const& t) { return t.id == state.id; });
		if (it != m_tasks.end())
			*it = state;
	}
	onTaskChanged(state);
}

void Progress::endTask(TaskState const& state)
{
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_tasks.erase(
			std::remove_if(m_tasks.begin(), m_tasks.end(), [&](TaskState const& t) { return t.id == state.id; }),
			m_tasks.end());
	}
	onTaskEnded(state);
}

} // namespace Vexaluma
