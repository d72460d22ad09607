<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
    <context>
        <name>AppController</name>
        <message>
            <source>Exit</source>
            <translation>Beenden</translation>
        </message>
        <message>
            <source>%1 appears to be damaged. Please re-install.</source>
            <translation>%1 scheint beschädigt zu sein. Bitte installieren Sie es neu.</translation>
        </message>
        <message>
            <source>Only one copy of %1 can be open at once.</source>
            <translation>Es kann nur ein Exemplar von %1 gleichzeitig geöffnet sein.</translation>
        </message>
        <message>
            <source>%1 cannot read memory cards with your present rights.</source>
            <translation>%1 kann mit Ihren derzeitigen Rechten keine Speicherkarten lesen.</translation>
        </message>
        <message>
            <source>Reading a card needs the desktop&apos;s disk service (UDisks2), which asks for your password when a card is read, administrator (root) rights, or membership of the &quot;disk&quot; group. The disk service does not answer here. Card image files can still be scanned.

To read cards, install or start the udisks2 service (most desktops have it), or ask your administrator to add you to the &quot;disk&quot; group (sudo usermod -aG disk YOUR-NAME), then log out and in again.</source>
            <translation>Zum Lesen einer Karte ist der Datenträgerdienst des Desktops (UDisks2) nötig, der beim Lesen einer Karte nach Ihrem Passwort fragt, oder Administratorrechte (root) oder die Mitgliedschaft in der Gruppe „disk“. Der Datenträgerdienst antwortet hier nicht. Abbilddateien von Karten lassen sich weiterhin durchsuchen.

Um Karten zu lesen, installieren oder starten Sie den Dienst udisks2 (die meisten Desktops bringen ihn mit), oder bitten Sie Ihren Administrator, Sie in die Gruppe „disk“ aufzunehmen (sudo usermod -aG disk IHR-NAME), und melden Sie sich danach neu an.</translation>
        </message>
        <message>
            <source>%1 has failed to initialize. Please contact %2 for support.</source>
            <translation>%1 konnte nicht gestartet werden. Bitte wenden Sie sich an %2.</translation>
        </message>
        <message>
            <source>The sample card could not be prepared.</source>
            <translation>Die Beispielkarte konnte nicht vorbereitet werden.</translation>
        </message>
        <message>
            <source>The file %1 is missing.</source>
            <translation>Die Datei %1 fehlt.</translation>
        </message>
        <message>
            <source>The sample card is damaged.</source>
            <translation>Die Beispielkarte ist beschädigt.</translation>
        </message>
        <message>
            <source>The card image could not be opened.</source>
            <translation>Das Kartenabbild konnte nicht geöffnet werden.</translation>
        </message>
        <message>
            <source>%1 Help</source>
            <translation>%1-Hilfe</translation>
        </message>
    </context>
    <context>
        <name>CloneDialog</name>
        <message>
            <source>Starting</source>
            <translation>Beginnt</translation>
        </message>
        <message>
            <source>Pass %1 of 5: copying</source>
            <translation>Durchgang %1 von 5: Kopieren</translation>
        </message>
        <message>
            <source>Pass 4 of 5: trimming the bad areas</source>
            <translation>Durchgang 4 von 5: Die Ränder der fehlerhaften Bereiche lesen</translation>
        </message>
        <message>
            <source>Pass 5 of 5: reading the bad areas sector by sector</source>
            <translation>Durchgang 5 von 5: Die fehlerhaften Bereiche Sektor für Sektor lesen</translation>
        </message>
        <message>
            <source>Save Card Image</source>
            <translation>Kartenabbild speichern</translation>
        </message>
        <message>
            <source>Saving &quot;%1&quot; into %2</source>
            <translation>„%1“ wird in %2 gespeichert</translation>
        </message>
        <message>
            <source>Stop</source>
            <translation>Stopp</translation>
        </message>
        <message>
            <source>1 area</source>
            <translation>1 Bereich</translation>
        </message>
        <message>
            <source>%1 areas</source>
            <translation>%1 Bereiche</translation>
        </message>
        <message>
            <source>%1 saved, %2 bad in %3</source>
            <translation>%1 gesichert, %2 fehlerhaft in %3</translation>
        </message>
        <message>
            <source>%1 per second</source>
            <translation>%1 pro Sekunde</translation>
        </message>
        <message>
            <source>%1 remaining.</source>
            <translation>Noch %1.</translation>
        </message>
        <message>
            <source>The card reads slowly.</source>
            <translation>Die Karte liest sich langsam.</translation>
        </message>
        <message>
            <source>%1 of %2 saved</source>
            <translation>%1 von %2 gesichert</translation>
        </message>
        <message>
            <source>%1 in %2 could not be read</source>
            <translation>%1 konnten nicht gelesen werden (%2)</translation>
        </message>
        <message>
            <source>The card is saved: %1</source>
            <translation>Die Karte ist gesichert: %1</translation>
        </message>
        <message>
            <source>The card is saved, but parts of it could not be read: %1 Those parts are zeros in the image, and a scan of the image reports them as unreadable.</source>
            <translation>Die Karte ist gesichert, aber Teile davon konnten nicht gelesen werden: %1 Diese Teile sind im Abbild Nullen, und eine Suche im Abbild meldet sie als unlesbar.</translation>
        </message>
        <message>
            <source>Saving stopped: %1 Save into the same image again to go on.</source>
            <translation>Sichern angehalten: %1 Speichern Sie erneut in dasselbe Abbild, um fortzufahren.</translation>
        </message>
        <message>
            <source>The card could not be saved: %1</source>
            <translation>Die Karte konnte nicht gesichert werden: %1</translation>
        </message>
        <message>
            <source>error %1</source>
            <translation>Fehler %1</translation>
        </message>
        <message>
            <source>Scan the Image</source>
            <translation>Abbild durchsuchen</translation>
        </message>
        <message>
            <source>Close</source>
            <translation>Schließen</translation>
        </message>
        <message>
            <source>Stopping…</source>
            <translation>Wird angehalten…</translation>
        </message>
    </context>
    <context>
        <name>LargeViewDialog</name>
        <message>
            <source>Mark for recovery</source>
            <translation>Zum Wiederherstellen markieren</translation>
        </message>
        <message>
            <source>Previous</source>
            <translation>Zurück</translation>
        </message>
        <message>
            <source>Next</source>
            <translation>Weiter</translation>
        </message>
        <message>
            <source>Close</source>
            <translation>Schließen</translation>
        </message>
    </context>
    <context>
        <name>ListView</name>
        <message>
            <source>Filename: %1</source>
            <comment>list view</comment>
            <translation>Dateiname: %1</translation>
        </message>
        <message>
            <source>Size: %1</source>
            <comment>list view</comment>
            <translation>Größe: %1</translation>
        </message>
        <message>
            <source>Dimensions: %1 x %2</source>
            <comment>list view</comment>
            <translation>Abmessungen: %1 x %2</translation>
        </message>
        <message>
            <source>Dimensions: N/A</source>
            <comment>list view</comment>
            <translation>Abmessungen: k. A.</translation>
        </message>
        <message>
            <source>Date: %1</source>
            <comment>list view</comment>
            <translation>Datum: %1</translation>
        </message>
        <message>
            <source>Date: N/A</source>
            <comment>list view</comment>
            <translation>Datum: k. A.</translation>
        </message>
        <message>
            <source>On the card: %1</source>
            <comment>list view</comment>
            <translation>Auf der Karte: %1</translation>
        </message>
        <message>
            <source>Found by its content (no folder entry)</source>
            <comment>list view</comment>
            <translation>Am Inhalt erkannt (ohne Ordnereintrag)</translation>
        </message>
        <message>
            <source>Duration: %1</source>
            <comment>list view</comment>
            <translation>Dauer: %1</translation>
        </message>
        <message>
            <source>Duration: N/A</source>
            <comment>list view</comment>
            <translation>Dauer: k. A.</translation>
        </message>
        <message>
            <source>Deleted</source>
            <comment>badge</comment>
            <translation>Gelöscht</translation>
        </message>
        <message>
            <source>Cut short</source>
            <comment>badge</comment>
            <translation>Unvollständig</translation>
        </message>
        <message>
            <source>Joined</source>
            <comment>badge</comment>
            <translation>Zusammengesetzt</translation>
        </message>
        <message>
            <source>Damaged</source>
            <comment>badge</comment>
            <translation>Beschädigt</translation>
        </message>
        <message>
            <source>Deleted: the card&apos;s folder still names it, but it was deleted.</source>
            <comment>tooltip</comment>
            <translation>Gelöscht: Der Ordner der Karte nennt die Datei noch, sie wurde aber gelöscht.</translation>
        </message>
        <message>
            <source>Cut short: only its beginning was found; the rest is missing.</source>
            <comment>tooltip</comment>
            <translation>Unvollständig: Nur ihr Anfang wurde gefunden, der Rest fehlt.</translation>
        </message>
        <message>
            <source>Joined from pieces: it lay on the card in pieces, put together again.</source>
            <comment>tooltip</comment>
            <translation>Zusammengesetzt: Sie lag in Stücken auf der Karte und wurde wieder zusammengefügt.</translation>
        </message>
        <message>
            <source>Damaged: parts of it have since been overwritten by other files.</source>
            <comment>tooltip</comment>
            <translation>Beschädigt: Teile davon wurden inzwischen von anderen Dateien überschrieben.</translation>
        </message>
        <message>
            <source>Unreadable parts</source>
            <comment>badge</comment>
            <translation>Unlesbare Teile</translation>
        </message>
        <message>
            <source>Disputed</source>
            <comment>badge</comment>
            <translation>Widersprüchlich</translation>
        </message>
        <message>
            <source>Unreadable parts: the card could not give some of its sectors; they come back as zeros.</source>
            <comment>tooltip</comment>
            <translation>Unlesbare Teile: Einige Sektoren konnten von der Karte nicht gelesen werden; sie werden als Nullen wiederhergestellt.</translation>
        </message>
        <message>
            <source>Disputed: the card&apos;s folder and the file found by its content disagree about it (another length or other bytes). Both are listed; compare them after recovering.</source>
            <comment>tooltip</comment>
            <translation>Widersprüchlich: Der Ordner der Karte und die am Inhalt erkannte Datei widersprechen sich (andere Länge oder andere Bytes). Beide werden aufgeführt; vergleichen Sie sie nach dem Wiederherstellen.</translation>
        </message>
    </context>
    <context>
        <name>MainWindow</name>
        <message>
            <source>%1 copy</source>
            <translation>%1 Kopie</translation>
        </message>
        <message>
            <source>Select a memory card:</source>
            <translation>Wählen Sie eine Speicherkarte:</translation>
        </message>
        <message>
            <source>Format</source>
            <translation>Formatieren</translation>
        </message>
        <message>
            <source>Secure Format</source>
            <translation>Sicher formatieren</translation>
        </message>
        <message>
            <source>Select All</source>
            <translation>Alle auswählen</translation>
        </message>
        <message>
            <source>Deselect All</source>
            <translation>Keine auswählen</translation>
        </message>
        <message>
            <source>Scan</source>
            <translation>Durchsuchen</translation>
        </message>
        <message>
            <source>Test</source>
            <translation>Testen</translation>
        </message>
        <message>
            <source>Name</source>
            <translation>Name</translation>
        </message>
        <message>
            <source>Size</source>
            <translation>Größe</translation>
        </message>
        <message>
            <source>Test will check the card for physical block errors.</source>
            <translation>Testen prüft die Karte auf physische Blockfehler.</translation>
        </message>
        <message>
            <source>Zoom</source>
            <translation>Zoom</translation>
        </message>
        <message>
            <source>View as Thumbnails</source>
            <translation>Als Miniaturen anzeigen</translation>
        </message>
        <message>
            <source>View as List</source>
            <translation>Als Liste anzeigen</translation>
        </message>
        <message>
            <source>View</source>
            <translation>Ansicht</translation>
        </message>
        <message>
            <source>Format will delete all data from the card but it may still be recoverable</source>
            <translation>Formatieren löscht alle Daten der Karte, sie können aber noch wiederherstellbar sein</translation>
        </message>
        <message>
            <source>Secure Format will permanently delete data to ensure it cannot be recovered.</source>
            <translation>Sicher formatieren löscht die Daten endgültig, so dass sie nicht wiederhergestellt werden können.</translation>
        </message>
        <message>
            <source>Scanning%1</source>
            <translation>Durchsuchen%1</translation>
        </message>
        <message>
            <source>Cancel</source>
            <translation>Abbrechen</translation>
        </message>
        <message>
            <source>Select images to recover:</source>
            <translation>Wählen Sie die wiederherzustellenden Bilder:</translation>
        </message>
        <message>
            <source>Done</source>
            <translation>Fertig</translation>
        </message>
        <message>
            <source>Stop</source>
            <translation>Stopp</translation>
        </message>
        <message>
            <source>Recover</source>
            <translation>Wiederherstellen</translation>
        </message>
        <message>
            <source>Recovering%1</source>
            <translation>Wiederherstellen%1</translation>
        </message>
        <message>
            <source>Formatting%1</source>
            <translation>Formatieren%1</translation>
        </message>
        <message>
            <source>Testing%1</source>
            <translation>Testen%1</translation>
        </message>
        <message>
            <source>Loading cards%1</source>
            <translation>Karten werden geladen%1</translation>
        </message>
        <message numerus="yes">
            <source>%1 of %2 items marked (%3)</source>
            <translation>
                <numerusform>Markiert: %1 von %2 Dateien (%3)</numerusform>
                <numerusform>Markiert: %1 von %2 Dateien (%3)</numerusform>
            </translation>
        </message>
        <message>
            <source>0 of %1 items marked</source>
            <translation>Markiert: 0 von %1 Dateien</translation>
        </message>
        <message>
            <source>1 small picture</source>
            <translation>1 kleines Bild</translation>
        </message>
        <message>
            <source>%1 small pictures</source>
            <translation>%1 kleine Bilder</translation>
        </message>
        <message>
            <source> and </source>
            <translation> und </translation>
        </message>
        <message>
            <source>1 short recording</source>
            <translation>1 kurze Aufnahme</translation>
        </message>
        <message>
            <source>%1 short recordings</source>
            <translation>%1 kurze Aufnahmen</translation>
        </message>
        <message>
            <source>(%1 left out; &quot;Also find small pictures and short recordings&quot; in Preferences keeps them)</source>
            <translation>(%1 ausgelassen; „Auch kleine Bilder und kurze Aufnahmen finden“ in den Einstellungen behält sie)</translation>
        </message>
        <message>
            <source>No cards found.</source>
            <translation>Keine Karten gefunden.</translation>
        </message>
        <message>
            <source>Choose a file to scan.</source>
            <translation>Wählen Sie eine Datei zum Durchsuchen.</translation>
        </message>
        <message>
            <source>Choose the card to save first.</source>
            <translation>Wählen Sie zuerst die Karte, die gesichert werden soll.</translation>
        </message>
        <message>
            <source>Save Card Image</source>
            <translation>Kartenabbild speichern</translation>
        </message>
        <message>
            <source>No Preview Available</source>
            <translation>Keine Vorschau verfügbar</translation>
        </message>
        <message>
            <source>Loading Preview</source>
            <translation>Vorschau wird geladen</translation>
        </message>
        <message>
            <source>Recovering &quot;%1&quot;</source>
            <translation>„%1“ wird wiederhergestellt</translation>
        </message>
        <message numerus="yes">
            <source>%n recovered file(s) had unreadable parts.</source>
            <translation>
                <numerusform>%n wiederhergestellte Datei hatte unlesbare Teile.</numerusform>
                <numerusform>%n wiederhergestellte Dateien hatten unlesbare Teile.</numerusform>
            </translation>
        </message>
        <message>
            <source>The parts of the card that could not be read were filled with zeros; these files may show damage.</source>
            <translation>Die unlesbaren Teile der Karte wurden mit Nullen gefüllt; diese Dateien können Schäden zeigen.</translation>
        </message>
        <message>
            <source>%1 was unable to find any files.</source>
            <translation>%1 konnte keine Dateien finden.</translation>
        </message>
        <message>
            <source>%1 was unable to find any files (error %2).</source>
            <translation>%1 konnte keine Dateien finden (Fehler %2).</translation>
        </message>
        <message>
            <source>Save Card Image%1</source>
            <translation>Kartenabbild speichern%1</translation>
        </message>
        <message>
            <source>Not all files were recovered due to an error (%1).</source>
            <translation>Wegen eines Fehlers wurden nicht alle Dateien wiederhergestellt (%1).</translation>
        </message>
        <message>
            <source>Unable to unmount the card.</source>
            <translation>Die Karte konnte nicht ausgehängt werden.</translation>
        </message>
        <message>
            <source>The card is in use by another program. Close other programs and then try again.</source>
            <translation>Die Karte wird von einem anderen Programm benutzt. Schließen Sie andere Programme und versuchen Sie es erneut.</translation>
        </message>
        <message>
            <source>An error occurred while formatting (%1).</source>
            <translation>Beim Formatieren ist ein Fehler aufgetreten (%1).</translation>
        </message>
        <message>
            <source>An error occurred while testing (%1).</source>
            <translation>Beim Testen ist ein Fehler aufgetreten (%1).</translation>
        </message>
        <message>
            <source>No errors were detected with the card.</source>
            <translation>Auf der Karte wurden keine Fehler gefunden.</translation>
        </message>
        <message>
            <source>%1 bad blocks found.</source>
            <translation>%1 fehlerhafte Blöcke gefunden.</translation>
        </message>
        <message>
            <source>The card is damaged and should be discarded.</source>
            <translation>Die Karte ist beschädigt und sollte nicht mehr benutzt werden.</translation>
        </message>
        <message>
            <source>Select a destination folder for recovered files.</source>
            <translation>Wählen Sie einen Zielordner für die wiederhergestellten Dateien.</translation>
        </message>
        <message>
            <source>Recovered Files from %1</source>
            <translation>Wiederhergestellte Dateien von %1</translation>
        </message>
        <message>
            <source>Secure format &quot;%1&quot;?</source>
            <translation>„%1“ sicher formatieren?</translation>
        </message>
        <message>
            <source>This will permanently destroy all data on the card.</source>
            <comment>secure format info</comment>
            <translation>Dies vernichtet alle Daten auf der Karte endgültig.</translation>
        </message>
        <message>
            <source>Secure Format FAT32</source>
            <translation>Sicher formatieren (FAT32)</translation>
        </message>
        <message>
            <source>Secure Format exFAT</source>
            <translation>Sicher formatieren (exFAT)</translation>
        </message>
        <message>
            <source>Format &quot;%1&quot;?</source>
            <translation>„%1“ formatieren?</translation>
        </message>
        <message>
            <source>This will destroy all files on the card.</source>
            <comment>format info</comment>
            <translation>Dies löscht alle Dateien auf der Karte.</translation>
        </message>
        <message>
            <source>Format FAT32</source>
            <translation>Als FAT32 formatieren</translation>
        </message>
        <message>
            <source>Format exFAT</source>
            <translation>Als exFAT formatieren</translation>
        </message>
        <message>
            <source>Untitled</source>
            <comment>format volume label</comment>
            <translation>Unbenannt</translation>
        </message>
        <message>
            <source>Test &quot;%1&quot;?</source>
            <translation>„%1“ testen?</translation>
        </message>
        <message>
            <source>This may destroy data on the card, depending on the condition of the card.</source>
            <comment>test format info</comment>
            <translation>Je nach Zustand der Karte können dabei Daten verloren gehen.</translation>
        </message>
        <message>
            <source>File</source>
            <translation>Datei</translation>
        </message>
        <message>
            <source>Add Card File to Scan%1</source>
            <translation>Kartendatei zum Durchsuchen hinzufügen%1</translation>
        </message>
        <message>
            <source>Refresh Cards List</source>
            <translation>Kartenliste aktualisieren</translation>
        </message>
        <message>
            <source>Exit</source>
            <translation>Beenden</translation>
        </message>
        <message>
            <source>Edit</source>
            <translation>Bearbeiten</translation>
        </message>
        <message>
            <source>Preferences%1</source>
            <translation>Einstellungen%1</translation>
        </message>
        <message>
            <source>Help</source>
            <translation>Hilfe</translation>
        </message>
        <message>
            <source>%1 Help</source>
            <translation>%1-Hilfe</translation>
        </message>
        <message>
            <source>Check for Updates%1</source>
            <translation>Nach Aktualisierungen suchen%1</translation>
        </message>
        <message>
            <source>Acknowledgements%1</source>
            <translation>Danksagungen%1</translation>
        </message>
        <message>
            <source>About %1</source>
            <translation>Über %1</translation>
        </message>
        <message>
            <source>Debug</source>
            <translation>Fehlersuche</translation>
        </message>
        <message>
            <source>View as Tree</source>
            <translation>Als Baum anzeigen</translation>
        </message>
        <message>
            <source>Small Thumbnails</source>
            <translation>Kleine Miniaturen</translation>
        </message>
        <message>
            <source>Medium Thumbnails</source>
            <translation>Mittlere Miniaturen</translation>
        </message>
        <message>
            <source>Large Thumbnails</source>
            <translation>Große Miniaturen</translation>
        </message>
        <message>
            <source>%1 is still working.</source>
            <translation>%1 arbeitet noch.</translation>
        </message>
        <message>
            <source>Wait until the current operation ends, or cancel it, and then close the window.</source>
            <translation>Warten Sie, bis der laufende Vorgang endet, oder brechen Sie ihn ab, und schließen Sie dann das Fenster.</translation>
        </message>
        <message>
            <source>Acknowledgements</source>
            <translation>Danksagungen</translation>
        </message>
        <message>
            <source>%1 is updated through your system&apos;s software updates.</source>
            <translation>%1 wird über die Softwareaktualisierung Ihres Systems aktualisiert.</translation>
        </message>
        <message>
            <source>%1 %2</source>
            <translation>%1 %2</translation>
        </message>
        <message>
            <source>Brings back lost photos, movies and sound recordings from camera memory cards.</source>
            <translation>Holt verlorene Fotos, Filme und Tonaufnahmen von Kamera-Speicherkarten zurück.</translation>
        </message>
        <message>
            <source>Movie cannot be decoded</source>
            <translation>Film kann nicht dekodiert werden</translation>
        </message>
        <message>
            <source>Movie</source>
            <translation>Film</translation>
        </message>
        <message>
            <source>Sound Recording</source>
            <translation>Tonaufnahme</translation>
        </message>
        <message>
            <source>Photo and video recovery for memory cards</source>
            <comment>banner</comment>
            <translation>Foto- und Videorettung für Speicherkarten</translation>
        </message>
        <message>
            <source>&quot;%1&quot; is a card file: formatting and testing are for cards in a reader.</source>
            <translation>„%1“ ist eine Kartendatei: Formatieren und Testen gibt es nur für Karten in einem Lesegerät.</translation>
        </message>
        <message>
            <source>Formatting needs the desktop&apos;s disk service or administrator rights.</source>
            <translation>Zum Formatieren ist der Datenträgerdienst des Desktops oder Administratorrechte nötig.</translation>
        </message>
        <message>
            <source>Put a card into the reader, or choose File &gt; Add Card File to Scan%1 to scan an image of a card.</source>
            <translation>Stecken Sie eine Karte in das Lesegerät, oder wählen Sie Datei &gt; Kartendatei zum Durchsuchen hinzufügen%1, um ein Abbild einer Karte zu durchsuchen.</translation>
        </message>
        <message>
            <source>&quot;%1&quot; was not found.</source>
            <translation>„%1“ wurde nicht gefunden.</translation>
        </message>
        <message>
            <source>&quot;%1&quot; is a folder, not a card file.</source>
            <translation>„%1“ ist ein Ordner, keine Kartendatei.</translation>
        </message>
        <message>
            <source>&quot;%1&quot; is empty (0 bytes): it holds no card to scan.</source>
            <translation>„%1“ ist leer (0 Byte): Sie enthält keine Karte zum Durchsuchen.</translation>
        </message>
        <message>
            <source>&quot;%1&quot; cannot be read: %2</source>
            <translation>„%1“ kann nicht gelesen werden: %2</translation>
        </message>
        <message>
            <source>This file cannot be scanned.</source>
            <translation>Diese Datei kann nicht durchsucht werden.</translation>
        </message>
        <message>
            <source>No file manager could be started.</source>
            <translation>Es ließ sich keine Dateiverwaltung starten.</translation>
        </message>
        <message>
            <source>The recovered files are in &quot;%1&quot;.</source>
            <translation>Die wiederhergestellten Dateien liegen in „%1“.</translation>
        </message>
        <message>
            <source>Nothing on the card was changed.</source>
            <translation>Auf der Karte wurde nichts verändert.</translation>
        </message>
        <message>
            <source>The card could not be formatted.</source>
            <translation>Die Karte konnte nicht formatiert werden.</translation>
        </message>
        <message>
            <source>The card may hold no usable file system now; format it again before using it in a camera.</source>
            <translation>Die Karte hat jetzt womöglich kein brauchbares Dateisystem; formatieren Sie sie erneut, bevor Sie sie in einer Kamera verwenden.</translation>
        </message>
        <message>
            <source>The card test could not be finished.</source>
            <translation>Der Kartentest konnte nicht beendet werden.</translation>
        </message>
        <message>
            <source>The test only reads: nothing on the card was changed.</source>
            <translation>Der Test liest nur: Auf der Karte wurde nichts verändert.</translation>
        </message>
        <message>
            <source>1 marked file not recovered.</source>
            <translation>1 markierte Datei ist nicht wiederhergestellt.</translation>
        </message>
        <message numerus="yes">
            <source>%n marked files not recovered.</source>
            <translation>
                <numerusform>%n markierte Datei ist nicht wiederhergestellt.</numerusform>
                <numerusform>%n markierte Dateien sind nicht wiederhergestellt.</numerusform>
            </translation>
        </message>
        <message>
            <source>Leaving the results drops the marks; finding the files again takes another scan.</source>
            <translation>Beim Verlassen der Ergebnisse gehen die Markierungen verloren; um die Dateien wiederzufinden, ist eine neue Suche nötig.</translation>
        </message>
        <message>
            <source>Leave Results</source>
            <translation>Ergebnisse verlassen</translation>
        </message>
        <message>
            <source>The card was removed.</source>
            <translation>Die Karte wurde entfernt.</translation>
        </message>
        <message>
            <source>Put the card back in to recover files from it; the results and marks stay as they are.</source>
            <translation>Stecken Sie die Karte wieder ein, um Dateien von ihr wiederherzustellen; Ergebnisse und Markierungen bleiben erhalten.</translation>
        </message>
        <message>
            <source>The test reads every block of the card and changes nothing on it. On a large card it takes a while; Cancel stops it.</source>
            <comment>test format info</comment>
            <translation>Der Test liest jeden Block der Karte und ändert nichts auf ihr. Bei einer großen Karte dauert er eine Weile; Abbrechen beendet ihn.</translation>
        </message>
        <message>
            <source>%1 is formatting the card.</source>
            <translation>%1 formatiert die Karte.</translation>
        </message>
        <message>
            <source>Formatting cannot be stopped halfway. Wait until it ends, and then close the window.</source>
            <translation>Das Formatieren lässt sich nicht mittendrin anhalten. Warten Sie, bis es endet, und schließen Sie dann das Fenster.</translation>
        </message>
        <message>
            <source>%1 is scanning the card.</source>
            <translation>%1 durchsucht die Karte.</translation>
        </message>
        <message>
            <source>%1 is recovering files.</source>
            <translation>%1 stellt Dateien wieder her.</translation>
        </message>
        <message>
            <source>%1 is overwriting the card.</source>
            <translation>%1 überschreibt die Karte.</translation>
        </message>
        <message>
            <source>%1 is testing the card.</source>
            <translation>%1 testet die Karte.</translation>
        </message>
        <message>
            <source>Stop and quit? The files recovered so far are kept.</source>
            <translation>Anhalten und beenden? Die bisher wiederhergestellten Dateien bleiben erhalten.</translation>
        </message>
        <message>
            <source>Stop and quit?</source>
            <translation>Anhalten und beenden?</translation>
        </message>
        <message>
            <source>Stop and Quit</source>
            <translation>Anhalten und beenden</translation>
        </message>
        <message>
            <source>Version %1</source>
            <translation>Version %1</translation>
        </message>
    </context>
    <context>
        <name>PrefsDialog</name>
        <message>
            <source>Preferences</source>
            <translation>Einstellungen</translation>
        </message>
        <message>
            <source>Generate thumbnail images</source>
            <translation>Miniaturbilder erzeugen</translation>
        </message>
        <message>
            <source>Also find small pictures and short recordings</source>
            <translation>Auch kleine Bilder und kurze Aufnahmen finden</translation>
        </message>
    </context>
    <context>
        <name>QObject</name>
        <message>
            <source>Local Drive</source>
            <translation>Lokales Laufwerk</translation>
        </message>
    </context>
    <context>
        <name>ResultGroups</name>
        <message>
            <source>Photos</source>
            <translation>Fotos</translation>
        </message>
        <message>
            <source>Movies</source>
            <translation>Filme</translation>
        </message>
        <message>
            <source>Sound</source>
            <translation>Ton</translation>
        </message>
        <message>
            <source>Other kinds</source>
            <translation>Andere Arten</translation>
        </message>
        <message>
            <source>(top folder)</source>
            <translation>(oberster Ordner)</translation>
        </message>
        <message>
            <source>Other files found: %1</source>
            <translation>Weitere gefundene Dateien: %1</translation>
        </message>
    </context>
    <context>
        <name>ResultsFilterBar</name>
        <message>
            <source>Show:</source>
            <translation>Anzeigen:</translation>
        </message>
        <message>
            <source>All files</source>
            <translation>Alle Dateien</translation>
        </message>
        <message>
            <source>Photos</source>
            <translation>Fotos</translation>
        </message>
        <message>
            <source>Movies</source>
            <translation>Filme</translation>
        </message>
        <message>
            <source>Sound</source>
            <translation>Ton</translation>
        </message>
        <message>
            <source>Show damaged files</source>
            <translation>Beschädigte Dateien anzeigen</translation>
        </message>
        <message>
            <source>Files cut short, partly overwritten or with parts the card could not give, which will not come back whole</source>
            <translation>Unvollständige, teilweise überschriebene oder auf der Karte teilweise unlesbare Dateien, die nicht ganz zurückkommen</translation>
        </message>
        <message>
            <source>1 item</source>
            <translation>1 Datei</translation>
        </message>
        <message>
            <source>%1 items</source>
            <translation>%1 Dateien</translation>
        </message>
        <message>
            <source>%1 of %2 items</source>
            <translation>%1 von %2 Dateien</translation>
        </message>
    </context>
    <context>
        <name>RecoveryRun</name>
        <message numerus="yes">
            <source> and %n more</source>
            <translation>
                <numerusform> und %n weitere</numerusform>
                <numerusform> und %n weitere</numerusform>
            </translation>
        </message>
        <message>
            <source>Not recovered: the recovery was cancelled.</source>
            <translation>Nicht wiederhergestellt: Die Wiederherstellung wurde abgebrochen.</translation>
        </message>
        <message>
            <source>Not tried after the error above.</source>
            <translation>Nach dem Fehler oben nicht mehr versucht.</translation>
        </message>
        <message>
            <source>1 file (%1) recovered into &quot;%2&quot;.</source>
            <translation>1 Datei (%1) wiederhergestellt in „%2“.</translation>
        </message>
        <message numerus="yes">
            <source>%n files (%1) recovered into &quot;%2&quot;.</source>
            <translation>
                <numerusform>%n Datei (%1) wiederhergestellt in „%2“.</numerusform>
                <numerusform>%n Dateien (%1) wiederhergestellt in „%2“.</numerusform>
            </translation>
        </message>
        <message>
            <source>No files were recovered.</source>
            <translation>Es wurden keine Dateien wiederhergestellt.</translation>
        </message>
        <message>
            <source>1 file not recovered:</source>
            <translation>1 Datei nicht wiederhergestellt:</translation>
        </message>
        <message numerus="yes">
            <source>%n files not recovered:</source>
            <translation>
                <numerusform>%n Datei nicht wiederhergestellt:</numerusform>
                <numerusform>%n Dateien nicht wiederhergestellt:</numerusform>
            </translation>
        </message>
        <message>
            <source>1 recovered file may show damage:</source>
            <translation>1 wiederhergestellte Datei kann Schäden zeigen:</translation>
        </message>
        <message numerus="yes">
            <source>%n recovered files may show damage:</source>
            <translation>
                <numerusform>%n wiederhergestellte Datei kann Schäden zeigen:</numerusform>
                <numerusform>%n wiederhergestellte Dateien können Schäden zeigen:</numerusform>
            </translation>
        </message>
        <message>
            <source>Open Folder</source>
            <translation>Ordner öffnen</translation>
        </message>
        <message>
            <source>Recover More</source>
            <translation>Weitere wiederherstellen</translation>
        </message>
        <message>
            <source>Done</source>
            <translation>Fertig</translation>
        </message>
        <message>
            <source>Recovered Files from %1</source>
            <translation>Wiederhergestellte Dateien von %1</translation>
        </message>
    </context>
    <context>
        <name>Status</name>
        <message>
            <source>Done.</source>
            <translation>Erledigt.</translation>
        </message>
        <message>
            <source>The operation could not be completed.</source>
            <translation>Der Vorgang konnte nicht abgeschlossen werden.</translation>
        </message>
        <message>
            <source>The destination folder cannot be used: it may be on the card being recovered, or not be writable. Choose a folder on another disk.</source>
            <translation>Der Zielordner kann nicht verwendet werden: Er liegt womöglich auf der Karte, von der wiederhergestellt wird, oder ist nicht beschreibbar. Wählen Sie einen Ordner auf einem anderen Datenträger.</translation>
        </message>
        <message>
            <source>A found file is no longer in the scan&apos;s records.</source>
            <translation>Eine gefundene Datei ist nicht mehr in den Aufzeichnungen der Suche.</translation>
        </message>
        <message>
            <source>Writing failed.</source>
            <translation>Das Schreiben ist fehlgeschlagen.</translation>
        </message>
        <message>
            <source>The destination could not be written: it may be full or read-only.</source>
            <translation>Das Ziel konnte nicht beschrieben werden: Es ist womöglich voll oder schreibgeschützt.</translation>
        </message>
        <message>
            <source>The card or card file could not be opened: it may have been removed, renamed or deleted.</source>
            <translation>Die Karte oder Kartendatei konnte nicht geöffnet werden: Sie wurde womöglich entfernt, umbenannt oder gelöscht.</translation>
        </message>
        <message>
            <source>The card or card file could not be read any more: it may have been removed, renamed or deleted.</source>
            <translation>Die Karte oder Kartendatei ließ sich nicht mehr lesen: Sie wurde womöglich entfernt, umbenannt oder gelöscht.</translation>
        </message>
        <message>
            <source>Cancelled.</source>
            <translation>Abgebrochen.</translation>
        </message>
        <message>
            <source>There is no card in the reader.</source>
            <translation>Im Lesegerät steckt keine Karte.</translation>
        </message>
        <message>
            <source>A quick scan is not available for this card.</source>
            <translation>Für diese Karte gibt es keine schnelle Suche.</translation>
        </message>
        <message>
            <source>There was not enough memory.</source>
            <translation>Der Arbeitsspeicher reichte nicht aus.</translation>
        </message>
        <message>
            <source>Too many files are open at once.</source>
            <translation>Es sind zu viele Dateien gleichzeitig geöffnet.</translation>
        </message>
        <message>
            <source>The scan is gone; scan the card again.</source>
            <translation>Die Suche ist nicht mehr vorhanden; durchsuchen Sie die Karte erneut.</translation>
        </message>
        <message>
            <source>No file system of the card could be read.</source>
            <translation>Kein Dateisystem der Karte konnte gelesen werden.</translation>
        </message>
        <message>
            <source>The saved scan could not be read.</source>
            <translation>Die gespeicherte Suche konnte nicht gelesen werden.</translation>
        </message>
        <message>
            <source>What was searched for was not found.</source>
            <translation>Das Gesuchte wurde nicht gefunden.</translation>
        </message>
        <message>
            <source>The file runs past the end of the card.</source>
            <translation>Die Datei reicht über das Ende der Karte hinaus.</translation>
        </message>
        <message>
            <source>The file runs past the end of the card: what the card holds of it was kept.</source>
            <translation>Die Datei reicht über das Ende der Karte hinaus: Was die Karte von ihr enthält, wurde behalten.</translation>
        </message>
        <message>
            <source>The file is still open.</source>
            <translation>Die Datei ist noch geöffnet.</translation>
        </message>
        <message>
            <source>The scan was paused.</source>
            <translation>Die Suche wurde angehalten.</translation>
        </message>
        <message>
            <source>The saved scan was made by an older version of the program.</source>
            <translation>Die gespeicherte Suche stammt von einer älteren Version des Programms.</translation>
        </message>
        <message>
            <source>The saved scan was made by a newer version of the program.</source>
            <translation>Die gespeicherte Suche stammt von einer neueren Version des Programms.</translation>
        </message>
        <message>
            <source>The card was removed. Put it back in and try again.</source>
            <translation>Die Karte wurde entfernt. Stecken Sie sie wieder ein und versuchen Sie es erneut.</translation>
        </message>
        <message>
            <source>The card was removed. Put it back in to go on.</source>
            <translation>Die Karte wurde entfernt. Stecken Sie sie wieder ein, um fortzufahren.</translation>
        </message>
        <message>
            <source>Parts of the card could not be read.</source>
            <translation>Teile der Karte konnten nicht gelesen werden.</translation>
        </message>
        <message>
            <source>Parts of the file could not be read from the card and were filled with zeros.</source>
            <translation>Teile der Datei konnten nicht von der Karte gelesen werden und wurden mit Nullen gefüllt.</translation>
        </message>
        <message>
            <source>No free file name was left in the destination folder.</source>
            <translation>Im Zielordner war kein freier Dateiname mehr übrig.</translation>
        </message>
        <message>
            <source>No file system was found on the card.</source>
            <translation>Auf der Karte wurde kein Dateisystem gefunden.</translation>
        </message>
        <message>
            <source>No room is left for another scan.</source>
            <translation>Für eine weitere Suche ist kein Platz mehr.</translation>
        </message>
        <message>
            <source>The scan&apos;s records could not be read or written.</source>
            <translation>Die Aufzeichnungen der Suche konnten nicht gelesen oder geschrieben werden.</translation>
        </message>
        <message>
            <source>The card is in use by another program. Close other programs and then try again.</source>
            <translation>Die Karte wird von einem anderen Programm verwendet. Schließen Sie andere Programme und versuchen Sie es dann erneut.</translation>
        </message>
        <message>
            <source>An unexpected error occurred (code %1).</source>
            <translation>Ein unerwarteter Fehler ist aufgetreten (Code %1).</translation>
        </message>
    </context>
    <context>
        <name>SlowCardOffer</name>
        <message>
            <source>The card reads slowly.</source>
            <translation>Die Karte liest sich langsam.</translation>
        </message>
        <message numerus="yes">
            <source>%n read(s) of the card took more than a second. A card that slows down is often failing, and may get worse with every reading. Stop the scan and save the card into an image file first? You can then scan the image instead of the card.</source>
            <translation>
                <numerusform>%n Lesevorgang auf der Karte dauerte länger als eine Sekunde. Eine Karte, die langsamer wird, ist oft am Ausfallen und kann mit jedem Lesen schlechter werden. Die Suche beenden und die Karte zuerst in eine Abbilddatei sichern? Danach können Sie statt der Karte das Abbild durchsuchen.</numerusform>
                <numerusform>%n Lesevorgänge auf der Karte dauerten länger als eine Sekunde. Eine Karte, die langsamer wird, ist oft am Ausfallen und kann mit jedem Lesen schlechter werden. Die Suche beenden und die Karte zuerst in eine Abbilddatei sichern? Danach können Sie statt der Karte das Abbild durchsuchen.</numerusform>
            </translation>
        </message>
        <message>
            <source>The card reads slowly, and parts of it could not be read.</source>
            <translation>Die Karte liest sich langsam, und Teile davon konnten nicht gelesen werden.</translation>
        </message>
        <message numerus="yes">
            <source>%n read(s) of the card took more than a second, and %1 could not be read. A card like this is often failing, and may get worse with every reading.</source>
            <translation>
                <numerusform>%n Lesevorgang auf der Karte dauerte länger als eine Sekunde, und %1 konnten nicht gelesen werden. Eine solche Karte ist oft am Ausfallen und kann mit jedem Lesen schlechter werden.</numerusform>
                <numerusform>%n Lesevorgänge auf der Karte dauerten länger als eine Sekunde, und %1 konnten nicht gelesen werden. Eine solche Karte ist oft am Ausfallen und kann mit jedem Lesen schlechter werden.</numerusform>
            </translation>
        </message>
        <message>
            <source>Stop the scan and save the card into an image file first? You can then scan the image instead of the card.</source>
            <translation>Die Suche beenden und die Karte zuerst in eine Abbilddatei sichern? Danach können Sie statt der Karte das Abbild durchsuchen.</translation>
        </message>
        <message>
            <source>Save it into an image file now, and recover from the image?</source>
            <translation>Jetzt in eine Abbilddatei sichern und aus dem Abbild wiederherstellen?</translation>
        </message>
        <message>
            <source>Parts of the card could not be read.</source>
            <translation>Teile der Karte konnten nicht gelesen werden.</translation>
        </message>
        <message>
            <source>A failing card may get worse with every reading. Save it into an image file now, and recover from the image?</source>
            <translation>Eine fehlerhafte Karte kann mit jedem Lesen schlechter werden. Jetzt in eine Abbilddatei sichern und aus dem Abbild wiederherstellen?</translation>
        </message>
        <message>
            <source>Save Card Image%1</source>
            <translation>Kartenabbild speichern%1</translation>
        </message>
    </context>
</TS>
