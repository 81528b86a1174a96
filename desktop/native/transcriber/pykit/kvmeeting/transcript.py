"""Final segments as the readable lines a transcript shows."""




def stamp(seconds):
    seconds = max(0, int(seconds))
    return f"{seconds // 60:02d}:{seconds % 60:02d}"


def finalLine(event):
    """A final segment as a readable line "[mm:ss] Me: ..."."""
    return f"[{stamp(event.get('start', 0))}] {event.get('speaker')}: {event.get('text')}"


def transcript(events):
    """Final segments as readable lines, in the order of their start."""
    finals = [e for e in events if e.get("type") == "segment" and e.get("final")]
    finals.sort(key=lambda e: e.get("start", 0))
    return [finalLine(e) for e in finals]
